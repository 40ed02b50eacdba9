// The profiler routes' handlers under /debug/pprof: the index, the command line, CPU and heap
// profiles, symbol lookup, the threads and their stacks, and plain answers for the profiles this
// runtime cannot give.
#pragma once

#include <string>
#include <string_view>

#include "src/api/http/pprof/cpu_profile.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::pprof {

// A profile this runtime cannot give, and why.
struct Unavailable {
  std::string_view name;
  std::string_view reason;
};
inline constexpr Unavailable kUnavailable[] = {
    {"trace",
     "execution traces need a scheduler that records its events; the threads of this service "
     "are scheduled by the kernel, which keeps no such trace for it (perf record -g -p PID "
     "records one from outside)"},
    {"block",
     "blocking profiles need every wait to report where it waited; the waits of this service "
     "(mutexes, condition variables, sockets) report nothing"},
    {"mutex", "lock-contention profiles need locks that count contention; std::mutex counts none"},
    {"threadcreate",
     "thread-creation stacks are not recorded when threads start; /debug/pprof/threads lists "
     "every thread and /debug/pprof/goroutine shows their stacks"},
};

class Profiler {
 public:
  // CPU profiles are written to `scratch_dir` while they run.
  explicit Profiler(std::string scratch_dir) : cpu_(std::move(scratch_dir)) {}

  void Index(tools::http::Exchange& ex) const;
  void Cmdline(tools::http::Exchange& ex) const;
  void Profile(tools::http::Exchange& ex) { cpu_.Handle(ex); }
  // GET: how many symbols are known; POST: "0x..+0x.." to one "address name" line each.
  void Symbol(tools::http::Exchange& ex) const;
  void Heap(tools::http::Exchange& ex) const;
  void Allocs(tools::http::Exchange& ex) const;
  void Threads(tools::http::Exchange& ex) const;
  // The stacks of every thread ("goroutine", the name profile clients ask for).
  void Goroutine(tools::http::Exchange& ex) const;
  // 501 with the reason.
  static void NotAvailable(tools::http::Exchange& ex, const Unavailable& what);

 private:
  CpuProfiler cpu_;
};

}  // namespace file_storage::api::http::pprof
