/*
 * Produces one JSON frame of process, request, latency, worker, database and logging figures per
 * call to Sample. Many sources are counters that only grow, so the sampler remembers their last
 * values and the time of the last call, and reports the difference per second. Calls must
 * therefore come one after another, and the interval between them is the window that the rates and
 * quantiles cover. A figure that cannot be worked out is sent as null.
 */
#include "src/api/http/dashboard/figures.hpp"

#include <dirent.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "src/api/http/pprof/heap.hpp"
#include "tools/http/metrics/metrics_factory.hpp"
#include "tools/logging/dropped_records.hpp"
#include "tools/metrics/procfs.hpp"
#include "tools/metrics/registry.hpp"

namespace file_storage::api::http::dashboard {

namespace {

using json = nlohmann::json;
namespace tm = tools::metrics;

std::size_t CountEntries(const char* path) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(path)) {
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and "..". A directory that cannot be opened counts as 0.
      if (e->d_name[0] != '.')
        ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::string Label(const tm::Metric& m, std::string_view name) {
  for (const auto& l : m.labels) {
    if (l.name == name)
      return l.value;
  }
  // An absent label reads as an empty string, which Sample files under "other" when it looks for a
  // status code.
  return {};
}

// The q-quantile of the observations between two snapshots of cumulative buckets, interpolated
// linearly inside the bucket it falls in (as Prometheus' histogram_quantile does); past the last
// finite bound it is that bound.
double Quantile(double q, const std::vector<std::pair<double, std::uint64_t>>& buckets,
                std::uint64_t total) {
  // With 10 observations, q 0.9 and buckets (0.1, 5), (0.5, 8), (1, 10), the rank is 9. The third
  // bucket is the first to reach it, with 2 observations inside, so the result is 0.5 + 0.5 * (9 -
  // 8) / 2 = 0.75. Bounds must ascend and counts must not fall.
  const double rank = q * static_cast<double>(total);
  double lower = 0;
  std::uint64_t below = 0;
  for (const auto& [bound, count] : buckets) {
    if (static_cast<double>(count) >= rank) {
      if (std::isinf(bound))
        return lower;
      const std::uint64_t inside = count - below;
      if (inside == 0)
        return bound;
      return lower +
             (bound - lower) * (rank - static_cast<double>(below)) / static_cast<double>(inside);
    }
    lower = bound;
    below = count;
  }
  return lower;
}

}  // namespace

std::string Sampler::Sample() {
  const auto now = std::chrono::steady_clock::now();
  // On the first call there is no earlier time, so elapsed is 0 and the rates come out as null.
  const double elapsed = last_time_ == std::chrono::steady_clock::time_point{}
                             ? 0
                             : std::chrono::duration<double>(now - last_time_).count();
  last_time_ = now;
  auto rate = [elapsed](double now_value, double before) -> json {
    if (elapsed <= 0)
      return nullptr;
    // 30 more requests over 1.5 seconds give 20. A counter that went down gives 0, not a negative
    // rate.
    return std::max(0.0, now_value - before) / elapsed;
  };

  json frame;
  frame["t"] =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const tm::procfs::Proc self;
  if (auto stat = tm::procfs::ReadStat(self)) {
    frame["rss"] = stat->resident_memory_bytes;
    const double cpu = stat->user_seconds + stat->system_seconds;
    // Percent of one core, so two fully busy cores show as 200. A negative last_cpu_seconds_ means
    // there is no earlier reading to compare with.
    frame["cpu"] = last_cpu_seconds_ < 0 || elapsed <= 0
                       ? json(nullptr)
                       : json(100 * std::max(0.0, cpu - last_cpu_seconds_) / elapsed);
    last_cpu_seconds_ = cpu;
  } else {
    frame["rss"] = nullptr;
    frame["cpu"] = nullptr;
  }
  frame["heap"] = pprof::HeapInUseBytes();
  frame["threads"] = CountEntries("/proc/self/task");
  frame["fds"] = CountEntries("/proc/self/fd");

  // Request rates by status class and latency quantiles over the last second.
  std::map<std::string, double> requests;
  std::map<double, std::uint64_t> latency;
  std::uint64_t latency_count = 0;
  if (auto families = tm::DefaultGatherer()->Gather()) {
    for (const auto& family : *families) {
      if (family.name == tools::http::metrics::kRequestsTotalName) {
        for (const auto& m : family.metrics) {
          std::string code = Label(m, "code");
          // "404" becomes "4xx". Series that differ in other labels add up in the same class;
          // "other" is counted but not put in the frame.
          std::string klass = code.size() == 3 ? code.substr(0, 1) + "xx" : "other";
          requests[klass] += m.value;
        }
      } else if (family.name == tools::http::metrics::kRequestDurationName) {
        for (const auto& m : family.metrics) {
          // Sums of cumulative counts are still cumulative, so series with the same bounds can be
          // merged per bound. The map keeps the bounds in the ascending order Quantile needs.
          for (const auto& b : m.buckets)
            latency[b.upper_bound] += b.cumulative_count;
          latency_count += m.count;
        }
      }
    }
  }
  json rps = json::object();
  for (const char* klass : {"2xx", "3xx", "4xx", "5xx"}) {
    // operator[] yields 0 for a class not seen before, so its first requests count in full.
    rps[klass] = rate(requests[klass], last_requests_[klass]);
  }
  frame["rps"] = rps;
  last_requests_ = requests;
  // Taking the minimum first keeps the unsigned subtraction from wrapping when the total has
  // dropped; the window is then 0 and the quantiles stay null.
  const std::uint64_t window = latency_count - std::min(latency_count, last_latency_count_);
  json quantiles = {{"p50", nullptr}, {"p90", nullptr}, {"p99", nullptr}};
  if (elapsed > 0 && window > 0) {
    std::vector<std::pair<double, std::uint64_t>> delta;
    for (const auto& [bound, count] : latency)
      delta.emplace_back(bound, count - std::min(count, last_latency_buckets_[bound]));
    quantiles = {{"p50", Quantile(0.5, delta, window)},
                 {"p90", Quantile(0.9, delta, window)},
                 {"p99", Quantile(0.99, delta, window)}};
  }
  frame["latency"] = quantiles;
  last_latency_buckets_ = latency;
  last_latency_count_ = latency_count;

  // The sources are optional callbacks: an unset one gives null, which differs from a pool that
  // reports zeros.
  if (sources_.workers) {
    const auto load = sources_.workers();
    frame["workers"] = {{"busy", load.busy}, {"queued", load.queued}};
  } else {
    frame["workers"] = nullptr;
  }
  if (sources_.database) {
    const auto pool = sources_.database();
    frame["db"] = {
        {"in_use", pool.in_use},
        {"open", pool.open},
        {"waits", rate(static_cast<double>(pool.wait_count), static_cast<double>(last_db_waits_))}};
    last_db_waits_ = pool.wait_count;
  } else {
    frame["db"] = nullptr;
  }
  json drops = json::object();
  // Drops are tracked per output name, so one failing log output does not hide behind another.
  for (const auto& d : tools::logging::DroppedRecordCounts()) {
    drops[d.output] =
        rate(static_cast<double>(d.count), static_cast<double>(last_log_drops_[d.output]));
    last_log_drops_[d.output] = d.count;
  }
  frame["log_drops"] = drops;
  return frame.dump();
}

}  // namespace file_storage::api::http::dashboard
