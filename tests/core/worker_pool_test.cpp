/*
 * Checks that WorkerPool runs each posted task once, accepts move-only tasks, runs no more tasks
 * at a time than it has threads, and drops what is posted after Join.
 */
#include "tools/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryTaskOnceWhetherAWorkerWasIdleOrNot) {
  std::atomic<int> ran = 0;
  {
    // The inner scope destroys the pool before the count is read, so the destructor has to finish
    // the queue.
    WorkerPool pool(3);
    for (int i = 0; i < 10000; ++i)
      pool.Post([&ran] { ran.fetch_add(1); });
  }  // joining runs what was queued
  EXPECT_EQ(ran.load(), 10000);
}

TEST(WorkerPoolTest, TasksMayOwnWhatCannotBeCopied) {
  WorkerPool pool(1);
  std::promise<int> result;
  auto done = result.get_future();
  auto value = std::make_unique<int>(42);
  pool.Post([value = std::move(value), &result]() mutable { result.set_value(*value); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 42);
}

TEST(WorkerPoolTest, AsManyTasksRunAtOnceAsThereAreThreadsAndTheRestWait) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::atomic<int> finished = 0;
  // Two tasks more than threads: with 4 threads, 6 tasks are posted and running must stop at 4
  // until release is set.
  for (int i = 0; i < kThreads + 2; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      // Waiting gives up the mutex, so the other tasks can enter and be counted while this one
      // still occupies its thread.
      cv.wait(lock, [&] { return release; });
      finished.fetch_add(1);
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == kThreads; }));
    // The two extra tasks are queued behind the blocked ones.
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return running > kThreads; }));
    release = true;
    cv.notify_all();
  }
  // Join comes before the count because the two queued tasks start only after the release.
  pool.Join();
  EXPECT_EQ(finished.load(), kThreads + 2);
}

TEST(WorkerPoolTest, AfterJoinPostsAreDropped) {
  WorkerPool pool(2);
  pool.Join();
  bool ran = false;
  pool.Post([&ran] { ran = true; });
  // A second Join must return too, and gives a task that was wrongly kept its chance to show up in
  // ran.
  pool.Join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tools
