// A group of tasks (threads) sharing one context: the first task that fails cancels the
// group's context with its error as the cause.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Joins the remaining tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task receives; cancelled by the first failure.
  const Context& context() const { return ctx_; }

  // Starts `task` on a thread of its own with the group's context.
  void Go(std::function<Status(const Context&)> task);

  // Waits for every task; returns the first failure.
  Status Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> first_error_;
  std::list<std::jthread> threads_;
};

}  // namespace tools
