// The threads of this process as the kernel lists them, and the stack of each: every thread is
// asked with a signal to record its own call stack.
#pragma once

#include <string>
#include <vector>

namespace file_storage::api::http::pprof {

struct ThreadInfo {
  int tid = 0;
  std::string name;
  char state = '?';
  double cpu_seconds = 0;
};

// Every thread of the process (from /proc/self/task), by id.
std::vector<ThreadInfo> ListThreads();

// One line per thread: id, name, state, CPU time.
std::string FormatThreads(const std::vector<ThreadInfo>& threads);

// The call stack of every thread, by name, symbolized. A thread that does not answer within a
// short time (one that blocks the signal) is listed without its stack. One dump runs at a time.
std::string DumpThreadStacks();

}  // namespace file_storage::api::http::pprof
