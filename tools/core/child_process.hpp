// Runs another program as a child process with an argument vector (never through a shell), waits
// for it and keeps the end of what it wrote on standard error; the caller's context ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools {

struct ChildOptions {
  // Variables set in (or added to) the environment the child inherits.
  std::map<std::string, std::string> env;
  // The child's standard error is kept up to this many bytes, the last ones: a chatty child
  // cannot fill the caller's memory, and the end is where a failure is explained.
  std::size_t max_stderr = 64 << 10;
  // When the context ends the child gets SIGTERM, and SIGKILL if it is still running this much
  // later.
  std::chrono::milliseconds kill_grace{5000};
};

// How a child ended.
struct ChildOutcome {
  // "" for exit status 0; otherwise "exit status N", "signal: <name>", the context's error
  // ("context canceled") or why the program could not start ("start <program>: <reason>").
  std::string failure;
  std::string stderr_tail;  // the last ChildOptions::max_stderr bytes of standard error
  bool ok() const { return failure.empty(); }
};

// Starts argv[0] (looked up in the executable search path when it holds no "/") with no input
// and its standard output discarded, and waits until it ends, for as long as it takes. Runs only
// one child at a time per call; the child has the default signal dispositions and an empty
// signal mask whatever the caller's threads block.
ChildOutcome RunChild(const Context& ctx, const std::vector<std::string>& argv,
                      const ChildOptions& options = {});

// The error of a failed child: "<failure>: <standard error without its final line feeds>".
Error ChildError(const ChildOutcome& outcome);

}  // namespace tools
