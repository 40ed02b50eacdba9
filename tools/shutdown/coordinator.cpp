/*
 * Stops a process in an orderly way once its service context has ended. CatchSignals turns
 * termination signals into a cancelled context, and Wait then runs the registered hooks, group by
 * group, on a separate thread. Each hook also has its own thread, and a shared HookRun settles
 * whether the hook or its deadline came first. Threads are detached and own copies of what they
 * need, because both a hook and the whole sequence may outlive the call that started them. Signals
 * must be blocked before other threads start, and hooks registered before the service context
 * ends.
 */
#include "tools/shutdown/coordinator.hpp"

#include <condition_variable>
#include <csignal>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace tools::shutdown {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string Describe(const StopHook& hook) {
  if (hook.name.empty())
    return Format("nameless component (order: %d)", hook.order);
  return Format("component: %q (order: %d)", hook.name, hook.order);
}

// The meeting point of a task and the one waiting for it: whichever comes first, the task's
// end or the waiter's deadline, settles it; for a hook, the side that settles writes the record.
struct HookRun {
  // Guards both flags. The hook's outcome is logged while it is held, so a hook that ends right at
  // its deadline gets one record, not two.
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  bool abandoned = false;  // the stop sequence left a hook running
};

std::shared_ptr<HookRun> StartHook(const StopHook& hook, const logging::SystemLogger& logger) {
  auto run = std::make_shared<HookRun>();
  // Captures the hook, logger and run by value, since this thread may go on after the stop
  // sequence has given up on it.
  std::thread([hook, logger, run] {
    const auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), hook.timeout);
    std::optional<std::string> panic;
    // An exception leaving a thread's function would terminate the process and cut off the
    // remaining hooks. A hook that throws therefore counts as finished, with an error record.
    try {
      hook.fn(ctx);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    cancel();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    std::lock_guard lock(run->mu);
    // The waiter has already logged the time-out, so a late end stays silent.
    if (run->settled)
      return;
    run->settled = true;
    if (panic) {
      logger.Errorf("registered hook panicked after %v for %v, recovered: %+v", took,
                    Describe(hook), *panic);
    } else {
      logger.Infof("registered hook finished termination in %v (out of maximum %v) for %v", took,
                   hook.timeout, Describe(hook));
    }
    run->cv.notify_all();
  }).detach();
  return run;
}

// Returns false when the hook ran out of its time and is left running.
bool AwaitHook(const StopHook& hook, HookRun& run, Clock::time_point deadline,
               const logging::SystemLogger& logger) {
  std::unique_lock lock(run.mu);
  // The predicate is checked before any waiting, so a hook that finished before this call is still
  // seen as settled, even when the deadline has passed.
  if (run.cv.wait_until(lock, deadline, [&] { return run.settled; }))
    return true;
  run.settled = true;
  logger.Errorf("registered hook timed out after %v for %v", hook.timeout, Describe(hook));
  return false;
}

// Returns false when a hook was left running.
bool RunStopSequence(const std::vector<StopHook>& hooks, const logging::SystemLogger& logger) {
  bool all_finished = true;
  // std::map yields the order numbers in ascending order. The pointers refer to elements of
  // `hooks`, which stays unchanged here.
  std::map<int, std::vector<const StopHook*>> groups;
  for (const auto& hook : hooks)
    groups[hook.order].push_back(&hook);
  for (const auto& [order, group] : groups) {
    const auto start = Clock::now();
    std::vector<std::shared_ptr<HookRun>> runs;
    for (const StopHook* hook : group)
      runs.push_back(StartHook(*hook, logger));
    // Waits one after another, but every deadline counts from the group's common start: time-outs
    // of 5s and 10s hold the group for about 10s, not 15s. &= does not short-circuit, so each hook
    // is awaited even after one has timed out. The next group then starts, beside any hook still
    // running.
    for (std::size_t i = 0; i < group.size(); ++i)
      all_finished &= AwaitHook(*group[i], *runs[i], start + group[i]->timeout, logger);
  }
  return all_finished;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  // A signal that arrived while blocked is still pending and gets delivered now.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Coordinator::Coordinator(const Context& parent) : logger_(logging::DefaultSystemLogger()) {
  auto [ctx, cancel] = WithCancel(parent);
  signal_ctx_ = std::move(ctx);
  cancel_signal_ = std::move(cancel);
}

void Coordinator::CatchSignals() {
  // Lives until the process ends: once caught, the signals must keep being swallowed while the
  // stop sequence runs.
  std::thread([cancel = cancel_signal_] {
    // sigwait takes a pending signal without running its default action. cancel is called for
    // later signals too, so it must bear repeated calls. The thread holds a copy of it and never
    // touches the coordinator.
    const sigset_t set = TerminationSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0)
        cancel();
    }
  }).detach();
}

void Coordinator::SetLogger(logging::SystemLogger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void Coordinator::Register(StopHook hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

Status Coordinator::Wait(const Context& service_ctx, std::chrono::nanoseconds limit) {
  service_ctx.Wait();
  // The limit counts from the end of the service context, not from the call to Wait.
  const auto deadline = Clock::now() + limit;
  std::vector<StopHook> hooks;
  std::optional<logging::SystemLogger> logger;
  {
    std::lock_guard lock(mu_);
    // Copies under the lock and releases it before any hook runs, so hooks may call Register or
    // SetLogger without a deadlock. What they change no longer affects this stop.
    hooks = hooks_;
    logger = logger_;
  }
  auto run = std::make_shared<HookRun>();
  // Runs on its own thread so that Wait can return at the overall limit while the sequence is
  // still waiting for a hook.
  std::thread([hooks = std::move(hooks), logger = *logger, run] {
    const bool all_finished = RunStopSequence(hooks, logger);
    std::lock_guard lock(run->mu);
    run->abandoned = !all_finished;
    run->settled = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_until(lock, deadline, [&] { return run->settled; }))
    return Error(Format("termination timed out after %v", limit));
  // Set only on this path; after an overall time-out HookAbandoned tells nothing about the hooks.
  hook_abandoned_ = run->abandoned;
  return Ok();
}

}  // namespace tools::shutdown
