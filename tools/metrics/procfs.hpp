// Readers of the Linux process accounting under /proc, shared by the process collector and the
// process-metrics service. The root and the process are parameters so tests can point them at
// fixture files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace tools::metrics::procfs {

struct Proc {
  std::string root = "/proc";
  std::string pid = "self";
};

// From /proc/<pid>/stat, in seconds and bytes.
struct ProcStat {
  double user_seconds = 0;
  double system_seconds = 0;
  double iowait_seconds = 0;  // time spent waiting for block I/O
  double start_seconds_since_boot = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t resident_memory_bytes = 0;
};

Result<ProcStat> ReadStat(const Proc& proc);
// The number of open file descriptors (entries of /proc/<pid>/fd).
Result<std::uint64_t> CountOpenFds(const Proc& proc);
// The soft limit of open files from /proc/<pid>/limits (+Inf when unlimited).
Result<double> ReadMaxFds(const Proc& proc);
// The boot time of the machine in seconds since the Unix epoch (btime of /proc/stat).
Result<double> ReadBootTime(const Proc& proc);
// The machine's total memory in bytes (MemTotal of /proc/meminfo).
Result<std::uint64_t> ReadMemTotal(const Proc& proc);

}  // namespace tools::metrics::procfs
