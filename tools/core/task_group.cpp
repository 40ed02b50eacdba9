/*
 * Runs every task on its own thread under a shared cancellable context. The first failure is
 * recorded and cancels that context; Wait joins the threads and returns it.
 */
#include "tools/core/task_group.hpp"

namespace tools {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// The threads use this object, so they must finish before its members go.
TaskGroup::~TaskGroup() {
  (void)Wait();
}

void TaskGroup::Go(std::function<Status(const Context&)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Status st = task(ctx_);
    if (st.ok())
      return;
    {
      std::lock_guard lock(mu_);
      if (first_error_)
        return;
      first_error_ = st.error();
    }
    cancel_(st.error());
  });
}

Status TaskGroup::Wait() {
  std::list<std::jthread> threads;
  {
    // Joining happens outside the lock because a failing task needs it to record its error.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
  std::lock_guard lock(mu_);
  if (first_error_)
    return *first_error_;
  return Ok();
}

}  // namespace tools
