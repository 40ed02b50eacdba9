// Makes this process measurably busier, for tests that read its own accounting: CPU time spent,
// resident memory touched, descriptors held open.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "tools/core/unique_fd.hpp"

namespace test_metrics {

// CPU seconds this process has used so far (all threads).
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Computes until this process has used `seconds` more CPU time. However busy the machine, it
// ends once that work is done: the bound is CPU time, not wall-clock time.
inline void BurnCpu(double seconds) {
  const double until = ProcessCpuSeconds() + seconds;
  volatile double sink = 0;
  while (ProcessCpuSeconds() < until) {
    for (int i = 0; i < 100000; ++i)
      sink = sink + i;
  }
}

// `bytes` of memory, every page written so that it is resident while the vector lives.
inline std::vector<char> TouchMemory(std::size_t bytes) {
  std::vector<char> memory(bytes);
  const auto page = static_cast<std::size_t>(getpagesize());
  for (std::size_t i = 0; i < bytes; i += page)
    reinterpret_cast<volatile char*>(memory.data())[i] = 1;
  return memory;
}

// `count` more open descriptors while the vector lives.
inline std::vector<tools::UniqueFd> OpenDescriptors(int count) {
  std::vector<tools::UniqueFd> fds;
  for (int i = 0; i < count; ++i)
    fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fds;
}

}  // namespace test_metrics
