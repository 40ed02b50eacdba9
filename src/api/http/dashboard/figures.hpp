// The figures of the live dashboard, sampled once a second: memory, CPU, threads, descriptors,
// HTTP rates and latency, the worker pool, the database pool and the log outputs. Most come from
// the metric store and /proc; the rest from the components that hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tools/db/pool.hpp"
#include "tools/http/server.hpp"

namespace file_storage::api::http::dashboard {

// Where the figures that live in components come from; an empty function leaves its figures
// out of the frames.
struct Sources {
  std::function<tools::http::WorkerLoad()> workers;
  std::function<tools::db::PoolStats()> database;
};

// Turns counters into rates between two samples, so one Sampler serves one stream of frames.
class Sampler {
 public:
  explicit Sampler(Sources sources) : sources_(std::move(sources)) {}

  // One frame: a JSON object with the time ("t", Unix seconds) and every figure; figures that
  // cannot be read this time are null.
  std::string Sample();

 private:
  Sources sources_;
  std::chrono::steady_clock::time_point last_time_{};
  double last_cpu_seconds_ = -1;
  std::map<std::string, double> last_requests_;  // by status class
  std::map<double, std::uint64_t> last_latency_buckets_;
  std::uint64_t last_latency_count_ = 0;
  std::uint64_t last_db_waits_ = 0;
  std::map<std::string, std::uint64_t> last_log_drops_;
};

}  // namespace file_storage::api::http::dashboard
