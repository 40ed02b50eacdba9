// A fixed set of threads that run posted tasks. Each idle thread sleeps on a wake-up of its own
// and a task is handed to the thread that went idle last, so a post wakes exactly one sleeper
// with one system call and no idle thread contends for a shared lock on its way back to sleep.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tools {

// A callable run once, which may own what cannot be copied (a coroutine's completion handler).
class Task {
 public:
  Task() = default;
  template <class F>
  Task(F f)
      : run_(std::make_unique<Holder<F>>(std::move(f))) {}  // NOLINT: converts like a function

  explicit operator bool() const { return run_ != nullptr; }
  void operator()() { run_->Run(); }

 private:
  struct Runnable {
    virtual ~Runnable() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Holder final : Runnable {
    explicit Holder(F f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Runnable> run_;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Joins: the tasks already posted run first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker: at once on an idle one, else after the tasks before it.
  void Post(Task task);

  // Runs what is posted, then stops the threads. Later posts are dropped.
  void Join();

 private:
  // A sleeping worker waits on its own condition variable, which never spins: a spinning
  // sleeper would take the core from the thread that is about to hand it work.
  struct Worker {
    std::mutex mu;
    std::condition_variable wake;
    Task task;           // handed over under `mu`
    bool woken = false;  // under `mu`: a task, or the stop, was handed over
    std::thread thread;
  };
  static void Wake(Worker& w, Task task);

  void Run(Worker& self);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mu_;
  // Tasks no idle worker was there for. Unbounded here: callers bound what they post (the HTTP
  // server has at most one request per connection, within its connection limit).
  std::deque<Task> queue_;
  std::vector<Worker*> idle_;  // the last to go idle is woken first: its cache is warm
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace tools
