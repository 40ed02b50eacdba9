#include "tools/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

TEST(Context, DescendantsKeepWhatEndsThemAfterTheirAncestorsAreDropped) {
  CancelFunc cancel;
  Context value_child;
  Context grandchild;
  {
    auto made = WithCancel(Context());
    cancel = made.cancel;
    value_child = made.ctx.WithValue("k", 1);
    grandchild = WithCancel(value_child).ctx;
  }
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(value_child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(*grandchild.Value<int>("k"), 1);

  // The cancel function of a context that is gone altogether does nothing.
  CancelFunc orphan = WithCancel(Context()).cancel;
  orphan();
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, ChildrenThatWentAwayLeaveTheParentAndTheOthersEndWithIt) {
  auto [parent, cancel] = WithCancel(Context());
  std::vector<std::optional<ContextWithCancel>> children;
  for (int i = 0; i < 5; ++i)
    children.emplace_back(WithCancel(parent));
  // The newest, one in the middle and the oldest go away while the parent runs.
  for (int i : {4, 2, 0})
    children[i].reset();
  cancel(Error("stopping"));
  for (int i : {1, 3}) {
    ASSERT_TRUE(children[i]->ctx.Done()) << i;
    EXPECT_EQ(children[i]->ctx.Cause()->Text(), "stopping");
  }
  // A child made after its parent ended is ended at once, with the parent's cause.
  auto [late, cancel_late] = WithCancel(parent);
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Cause()->Text(), "stopping");
}

TEST(Context, ChildrenMadeAndDroppedOnOtherThreadsWhileTheParentEnds) {
  auto [parent, cancel] = WithCancel(Context());
  std::atomic<bool> cancelled = false;
  std::atomic<int> ended_children = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&cancelled, &ended_children, p = parent] {
        std::optional<ContextWithCancel> held;
        while (!cancelled.load()) {
          // The one before goes away and a new one joins the parent.
          held.emplace(WithCancel(p));
        }
        // Made before the parent's cancellation returned, or after it: ended either way.
        if (held && held->ctx.Done())
          ended_children.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(20ms);
    cancel();
    cancelled.store(true);
  }
  EXPECT_EQ(ended_children.load(), 4);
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
