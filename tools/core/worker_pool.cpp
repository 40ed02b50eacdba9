#include "tools/core/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tools {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

long Futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr,
                   0);
}

}  // namespace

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
  // Only the poster that took `w` off the idle list writes here, and the worker reads the task
  // only after it sees `woken`.
  w.task = std::move(task);
  w.woken.store(1, std::memory_order_release);
  Futex(w.woken, FUTEX_WAKE_PRIVATE, 1);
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
    if (!task) {
      // Returns at once when the wake-up came first; a spurious return just checks again.
      while (self.woken.load(std::memory_order_acquire) == 0)
        Futex(self.woken, FUTEX_WAIT_PRIVATE, 0);
      self.woken.store(0, std::memory_order_relaxed);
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
    sleepers.swap(idle_);
  }
  for (Worker* w : sleepers)
    Wake(*w, Task());
  for (auto& w : workers_)
    if (w->thread.joinable())
      w->thread.join();
}

}  // namespace tools
