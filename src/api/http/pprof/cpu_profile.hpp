// CPU profiles on request (gperftools' sampling profiler, the format google-pprof reads). A
// profile runs for seconds, so it runs on a thread of its own that takes the request's
// connection over: it holds no I/O thread and no worker, ends early when the client goes away,
// and writes the answer itself. One profile runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tools/core/unique_fd.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::pprof {

inline constexpr int kDefaultProfileSeconds = 30;
// The server's write time-out: a longer profile could not be delivered.
inline constexpr int kMaxProfileSeconds = 3600;

class CpuProfiler {
 public:
  // A profile is written to a file in `scratch_dir` while it runs, and removed once sent.
  explicit CpuProfiler(std::string scratch_dir);
  ~CpuProfiler();
  CpuProfiler(const CpuProfiler&) = delete;
  CpuProfiler& operator=(const CpuProfiler&) = delete;

  // GET /debug/pprof/profile?seconds=N: 400 for a bad N, 409 while another profile runs,
  // otherwise the profile after N seconds.
  void Handle(tools::http::Exchange& ex);

 private:
  void Run(tools::UniqueFd socket, std::chrono::seconds duration, std::stop_token stop);

  const std::string scratch_dir_;
  std::atomic<bool> busy_{false};
  std::jthread thread_;
};

}  // namespace file_storage::api::http::pprof
