// Resident memory of the running process, read from /proc/self/status, for the memory
// scenarios of the benchmarks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace file_storage::bench {

// A value in KiB from /proc/self/status ("VmRSS", "VmHWM"), or -1.
inline long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line[std::strlen(key)] == ':')
      return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current resident set.
inline void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace file_storage::bench
