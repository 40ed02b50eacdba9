#include "tools/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "tools/core/task_group.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_TRUE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context());
  Context child = parent.WithValue("k", 7);
  auto [grandchild, cancel_gc] = WithCancel(child);
  EXPECT_EQ(*grandchild.Value<int>("k"), 7);
  EXPECT_EQ(grandchild.Value<std::string>("k"), nullptr);
  EXPECT_EQ(grandchild.Value<int>("missing"), nullptr);

  cancel(Error("shutdown requested"));
  cancel(Error("second cause is ignored"));
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_EQ(grandchild.Cause()->Text(), "shutdown requested");
  EXPECT_TRUE(IsContextEnded(*child.Err()));
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, WaitWakesOnCancellationFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(60s));
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  // The deadline thread runs callbacks after it marks the context ended, so a waiter may wake
  // first; the callback is awaited on its own.
  auto called = std::make_shared<std::promise<void>>();
  auto called_future = called->get_future();
  auto cb = ctx.OnDone([called] { called->set_value(); });
  ctx.Wait();
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Find<ContextEndedDetail>()->deadline);
  EXPECT_EQ(called_future.wait_for(10s), std::future_status::ready);
  // A child cannot outlive its parent's deadline.
  auto [late, cancel_late] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(late.Done());
}

TEST(Context, OnDoneAfterEndRunsAtOnceAndUnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  int calls = 0;
  {
    auto cb = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto cb = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(TaskGroup, FirstFailureCancelsGroupContext) {
  TaskGroup group(Context{});
  std::atomic<bool> saw_cancel = false;
  group.Go([&](const Context& ctx) -> Status {
    ctx.Wait();
    saw_cancel = true;
    return Error("late failure");
  });
  group.Go([](const Context&) -> Status { return Error("first failure"); });
  Status st = group.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "first failure");
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(group.context().Cause()->Text(), "first failure");
}

}  // namespace
}  // namespace tools
