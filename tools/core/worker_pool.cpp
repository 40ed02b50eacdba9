/*
 * Runs posted tasks on a fixed set of threads. Post gives a task to a sleeping worker through that
 * worker's own slot, or queues it when none is idle. Run lists its worker as idle only when the
 * queue is empty, so under mu_ the queue and the idle list never both hold entries.
 */
#include "tools/core/worker_pool.hpp"

namespace tools {

WorkerPool::WorkerPool(std::size_t threads) {
  const std::size_t n = threads == 0 ? 1 : threads;
  workers_.reserve(n);
  idle_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& w = *workers_.back();
    w.thread = std::thread([this, &w] { Run(w); });
  }
}

WorkerPool::~WorkerPool() {
  Join();
}

void WorkerPool::Post(Task task) {
  Worker* sleeper = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_)
      return;
    if (idle_.empty()) {
      queue_.push_back(std::move(task));
      return;
    }
    sleeper = idle_.back();
    idle_.pop_back();
  }
  Wake(*sleeper, std::move(task));
}

void WorkerPool::Wake(Worker& w, Task task) {
  {
    std::lock_guard lock(w.mu);
    w.task = std::move(task);
    w.woken = true;
  }
  w.wake.notify_one();
}

void WorkerPool::Run(Worker& self) {
  Task task;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&self);
      }
    }
    // No task means this worker has just listed itself as idle. A wake that comes before the wait
    // is kept in woken.
    if (!task) {
      std::unique_lock lock(self.mu);
      self.wake.wait(lock, [&] { return self.woken; });
      self.woken = false;
      task = std::move(self.task);
      if (!task)
        continue;  // woken to stop
    }
    task();
    task = Task();
  }
}

void WorkerPool::Join() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mu_);
    if (joined_)
      return;
    joined_ = true;
    stopping_ = true;
    // Busy workers are not in this list; they see stopping_ once the queue is empty.
    sleepers.swap(idle_);
  }
  for (Worker* w : sleepers)
    Wake(*w, Task());
  for (auto& w : workers_)
    if (w->thread.joinable())
      w->thread.join();
}

}  // namespace tools
