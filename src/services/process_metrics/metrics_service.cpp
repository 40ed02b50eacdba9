/*
 * Measures the CPU and memory use of one process from procfs. DoStats first gets the shared
 * handle, then asks for both values separately, so a failure of one does not lose the other. CPU
 * use is the difference between two samples, which is why the handle keeps the previous one
 * between calls. All callers share that sample, so each call measures the time since the last call
 * by anyone.
 */
#include "src/services/process_metrics/metrics_service.hpp"

#include "tools/logging/system_logger.hpp"

namespace file_storage::services {

namespace procfs = tools::metrics::procfs;
namespace {

// A handle on a process needs the process to exist and its accounting to be readable.
tools::Status OpenProcess(const procfs::Proc& proc) {
  // The read only probes whether the process can be accessed; its values are dropped.
  if (auto stat = procfs::ReadStat(proc); !stat) {
    return stat.error();
  }
  return tools::Ok();
}

}  // namespace

MetricsService::MetricsService(procfs::Proc proc, Clock now)
    : proc_(std::move(proc)), now_(std::move(now)) {
  if (auto s = OpenProcess(proc_); !s) {
    tools::logging::DefaultSystemLogger().Errorf(
        "metrics_service MetricsService NewMetricsService NewProcess failed: %v", s.error());
    return;
  }
  handle_ = std::make_shared<ProcessHandle>();
}

tools::Result<std::shared_ptr<MetricsService::ProcessHandle>> MetricsService::Handle() {
  // Held across the probe and the creation, so concurrent first calls end up with one handle and
  // one sample history.
  std::lock_guard lock(handle_mu_);
  if (handle_ == nullptr) {
    if (auto s = OpenProcess(proc_); !s) {
      return tools::Wrap(s.error(), "metrics_service MetricsService DoStats NewProcess failed");
    }
    handle_ = std::make_shared<ProcessHandle>();
  }
  return handle_;
}

tools::Result<double> MetricsService::CpuPercent(ProcessHandle& handle) {
  auto stat = procfs::ReadStat(proc_);
  if (!stat) {
    return stat.error();
  }
  const CpuSample now{stat->user_seconds + stat->system_seconds + stat->iowait_seconds, now_()};
  std::lock_guard lock(handle.mu);
  // Stores the new sample and takes out the old one under a single lock, so no two calls measure
  // from the same starting sample.
  const std::optional<CpuSample> last = std::exchange(handle.last, now);
  if (!last) {
    return 0.0;
  }
  const double elapsed = std::chrono::duration<double>(now.at - last->at).count();
  // Samples are taken before the lock, so a concurrent call may have stored a later one already.
  // This also avoids dividing by zero.
  if (elapsed <= 0) {
    return 0.0;
  }
  // With 0.5 busy seconds more over 2 elapsed seconds the result is 25. Several busy threads can
  // push it above 100.
  return 100 * (now.busy_seconds - last->busy_seconds) / elapsed;
}

tools::Result<float> MetricsService::MemoryPercent() {
  auto stat = procfs::ReadStat(proc_);
  if (!stat) {
    return stat.error();
  }
  auto total = procfs::ReadMemTotal(proc_);
  if (!total) {
    return total.error();
  }
  if (*total == 0) {
    return tools::Error("total memory is zero");
  }
  return 100 * static_cast<float>(stat->resident_memory_bytes) / static_cast<float>(*total);
}

tools::Result<MetricsStats> MetricsService::DoStats() {
  auto handle = Handle();
  if (!handle) {
    return handle.error();
  }
  MetricsStats stats;
  // On failure the field keeps its initial 0 and the call still succeeds.
  if (auto cpu = CpuPercent(**handle)) {
    stats.Cpu = *cpu;
  } else {
    tools::logging::DefaultSystemLogger().Errorf(
        "metrics_service MetricsService DoStats Percent failed: %v", cpu.error());
  }
  if (auto memory = MemoryPercent()) {
    stats.Memory = *memory;
  } else {
    tools::logging::DefaultSystemLogger().Errorf(
        "metrics_service MetricsService DoStats MemoryPercent failed: %v", memory.error());
  }
  return stats;
}

}  // namespace file_storage::services
