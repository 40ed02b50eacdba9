/*
 * Reports CPU, memory, descriptor and start-time metrics of one process by calling the procfs
 * readers on every Collect. Describe announces the full fixed set from a table, while Collect adds
 * a family only for readings that succeeded. Nothing is cached between scrapes; the only state is
 * which process to read.
 */
#include "tools/metrics/process_collector.hpp"

namespace tools::metrics {
namespace {

struct ProcessDesc {
  const char* name;
  const char* help;
  MetricType type;
};

// User and system time are summed into this one series, without a label to tell them apart.
constexpr ProcessDesc kCpu{"process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.",
                           MetricType::kCounter};
constexpr ProcessDesc kOpenFds{"process_open_fds", "Number of open file descriptors.",
                               MetricType::kGauge};
constexpr ProcessDesc kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::kGauge};
constexpr ProcessDesc kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                               MetricType::kGauge};
constexpr ProcessDesc kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                                MetricType::kGauge};
constexpr ProcessDesc kStart{"process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             MetricType::kGauge};
// Describe walks this table, but Collect names the constants directly. A new metric has to be
// added in both places: Registry::Gather fails on a family that its collector did not describe.
constexpr ProcessDesc kAll[] = {kCpu, kOpenFds, kMaxFds, kVirtual, kResident, kStart};

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(procfs::Proc proc) : proc_(std::move(proc)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs;
    for (const auto& d : kAll) {
      descs.push_back(Desc{d.name, d.help, d.type, {}, {}});
    }
    return descs;
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    // Each family holds exactly one series without labels, matching the empty label lists in
    // Describe.
    auto add = [&out](const ProcessDesc& d, double value) {
      MetricFamily family{d.name, d.help, d.type, {}};
      family.metrics.emplace_back().value = value;
      out.push_back(std::move(family));
    };
    // One read of the stat file supplies CPU time, both memory sizes and the start offset, so
    // these come from the same moment.
    if (auto stat = procfs::ReadStat(proc_)) {
      add(kCpu, stat->user_seconds + stat->system_seconds);
      add(kVirtual, static_cast<double>(stat->virtual_memory_bytes));
      add(kResident, static_cast<double>(stat->resident_memory_bytes));
      // The process start is known only relative to boot, so it needs both readings: a boot time
      // of 1000 and an offset of 25.5 give 1025.5. If the boot time cannot be read, only this
      // metric is dropped.
      if (auto boot = procfs::ReadBootTime(proc_)) {
        add(kStart, *boot + stat->start_seconds_since_boot);
      }
    }
    if (auto open = procfs::CountOpenFds(proc_)) {
      add(kOpenFds, static_cast<double>(*open));
    }
    if (auto max = procfs::ReadMaxFds(proc_)) {
      add(kMaxFds, *max);
    }
  }

 private:
  procfs::Proc proc_;
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector(procfs::Proc proc) {
  return std::make_shared<ProcessCollector>(std::move(proc));
}

}  // namespace tools::metrics
