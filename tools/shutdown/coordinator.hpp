// Graceful termination: the first SIGINT/SIGTERM ends the signal context; once serving has
// ended, stop hooks run grouped by order number (ascending; hooks of one order concurrently),
// each bounded by its own time-out, the whole stop bounded by an overall limit.
//
//   tools::shutdown::BlockTerminationSignals();              // in main, before any thread
//   tools::shutdown::Coordinator coordinator(ctx);
//   coordinator.CatchSignals();                              // SignalContext() ends on a signal
//   coordinator.Register({"HTTPServer", 1, 10s, [&](const Context& c) { server.Shutdown(c); }});
//   Status st = coordinator.Wait(service_ctx, 15s);          // after service_ctx ended
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::shutdown {

struct StopHook {
  // Empty: a nameless component.
  std::string name;
  int order = 0;
  std::chrono::nanoseconds timeout{0};
  // Runs with a context carrying `timeout` that does not descend from the ended service context.
  std::function<void(const Context&)> fn;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, so
// that only the coordinator's waiting thread receives them. Call first thing in main.
void BlockTerminationSignals();
// Restores default delivery in the calling thread (for commands that do not stop gracefully).
void UnblockTerminationSignals();

class Coordinator {
 public:
  // The signal context descends from `parent`; the logger is the system logger until
  // SetLogger.
  explicit Coordinator(const Context& parent);

  // Starts the thread that waits for SIGINT and SIGTERM (which must be blocked, see
  // BlockTerminationSignals): the first one ends the signal context, later ones are swallowed.
  void CatchSignals();
  const Context& SignalContext() const { return signal_ctx_; }

  void SetLogger(logging::SystemLogger logger);
  void Register(StopHook hook);

  // Blocks until `service_ctx` ends, then runs the stop hooks. Fails with "termination timed
  // out after <limit>" when they have not all finished or timed out `limit` after
  // `service_ctx` ended; hooks still running are then abandoned.
  Status Wait(const Context& service_ctx, std::chrono::nanoseconds limit);
  // After a successful Wait: whether a hook ran out of its time-out and was left running. What
  // it uses must then stay alive until the process ends.
  bool HookAbandoned() const { return hook_abandoned_; }

 private:
  Context signal_ctx_;
  CancelFunc cancel_signal_;
  std::mutex mu_;
  logging::SystemLogger logger_;
  std::vector<StopHook> hooks_;
  bool hook_abandoned_ = false;
};

}  // namespace tools::shutdown
