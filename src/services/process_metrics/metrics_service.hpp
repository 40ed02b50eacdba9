// The service's own CPU and memory use in percent, read from the operating system's process
// accounting, for the process-metrics endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/core/error.hpp"
#include "tools/metrics/procfs.hpp"

namespace file_storage::services {

struct MetricsStats {
  double Cpu = 0;
  float Memory = 0;
};

class MetricsService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens the handle on the process now; a failure is logged and the handle is opened again
  // by the next DoStats.
  explicit MetricsService(tools::metrics::procfs::Proc proc = {},
                          Clock now = std::chrono::steady_clock::now);

  // CPU: the share of one processor used since the previous call (0 on the first call of a
  // handle). Memory: resident memory against the machine's total memory. A value that cannot
  // be read is logged and reported as 0; only a handle that cannot be opened is an error.
  tools::Result<MetricsStats> DoStats();

 private:
  struct CpuSample {
    double busy_seconds;
    std::chrono::steady_clock::time_point at;
  };
  // A handle on one process: the previous CPU measurement changes as one unit.
  struct ProcessHandle {
    std::mutex mu;
    std::optional<CpuSample> last;
  };

  tools::Result<std::shared_ptr<ProcessHandle>> Handle();
  tools::Result<double> CpuPercent(ProcessHandle& handle);
  tools::Result<float> MemoryPercent();

  const tools::metrics::procfs::Proc proc_;
  const Clock now_;
  std::mutex handle_mu_;
  std::shared_ptr<ProcessHandle> handle_;  // absent while it could not be opened
};

}  // namespace file_storage::services
