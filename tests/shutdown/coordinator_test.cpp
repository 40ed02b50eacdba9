#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/jobs/captured_records.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/shutdown/coordinator.hpp"

namespace tools::shutdown {
namespace {

using namespace std::chrono;

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : logger_(logging::New()) {
    output_ = std::make_shared<file_storage::testing::CapturedRecords>();
    logger_.logger().AddOutput(output_);
  }

  // Runs the stop sequence at once: the service context has already ended.
  Status Stop(Coordinator& c, nanoseconds limit) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    return c.Wait(ctx, limit);
  }

  logging::SystemLogger logger_;
  std::shared_ptr<file_storage::testing::CapturedRecords> output_;
};

TEST_F(CoordinatorTest, HooksRunByOrderAndOneOrderConcurrently) {
  Coordinator c(Context::Background());
  c.SetLogger(logger_);
  std::mutex mu;
  std::vector<std::string> events;
  auto hook = [&](std::string name, int order, milliseconds work) {
    return StopHook{name, order, seconds(5), [&, name, work](const Context&) {
                      {
                        std::lock_guard lock(mu);
                        events.push_back("start " + name);
                      }
                      std::this_thread::sleep_for(work);
                      std::lock_guard lock(mu);
                      events.push_back("end " + name);
                    }};
  };
  c.Register(hook("serviceRegistry", 3, milliseconds(0)));
  c.Register(hook("HTTPServer", 1, milliseconds(200)));
  c.Register(hook("RabbitMQServer", 2, milliseconds(0)));
  c.Register(hook("HTTPHelper", 1, milliseconds(0)));
  ASSERT_TRUE(Stop(c, seconds(5)).ok());
  EXPECT_FALSE(c.HookAbandoned());

  ASSERT_EQ(events.size(), 8u);
  // Both order-1 hooks start before either of the later orders, and before the slow one ends.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"start RabbitMQServer", "end RabbitMQServer",
                                      "start serviceRegistry", "end serviceRegistry"}));
  EXPECT_EQ(events[3], "end HTTPServer");

  ASSERT_EQ(output_->All().size(), 4u);
  const auto messages = output_->Messages(logging::Level::kInfo);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].rfind("registered hook finished termination in ", 0), 0u);
  EXPECT_TRUE(
      messages[2].ends_with(" (out of maximum 5s) for component: \"RabbitMQServer\" (order: 2)"))
      << messages[2];
}

TEST_F(CoordinatorTest, SlowHookTimesOutAndFailingHookIsRecovered) {
  Coordinator c(Context::Background());
  c.SetLogger(logger_);
  std::atomic<bool> hook_ctx_ended{false};
  c.Register({"", 1, milliseconds(100), [&](const Context& ctx) {
                ctx.Wait();
                hook_ctx_ended = true;
                std::this_thread::sleep_for(milliseconds(300));
              }});
  c.Register({"Broken", 2, seconds(1), [](const Context&) { throw std::runtime_error("boom"); }});
  ASSERT_TRUE(Stop(c, seconds(5)).ok());
  // What the abandoned hook uses must stay alive until the process ends.
  EXPECT_TRUE(c.HookAbandoned());
  // The stop goes on at the time-out; the abandoned hook sees its context end on its own thread.
  for (int i = 0; i < 500 && !hook_ctx_ended; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(hook_ctx_ended);
  ASSERT_EQ(output_->All().size(), 2u);
  const auto messages = output_->Messages(logging::Level::kError);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "registered hook timed out after 100ms for nameless component (order: 1)");
  EXPECT_EQ(messages[1].rfind("registered hook panicked after ", 0), 0u) << messages[1];
  EXPECT_TRUE(messages[1].ends_with(" for component: \"Broken\" (order: 2), recovered: boom"))
      << messages[1];
}

TEST_F(CoordinatorTest, OverallLimitCountsFromTheEndOfServing) {
  Coordinator c(Context::Background());
  c.SetLogger(logger_);
  // Each hook fits its own time-out; together they exceed the overall limit.
  for (int order : {1, 2}) {
    c.Register({"slow", order, milliseconds(400),
                [](const Context&) { std::this_thread::sleep_for(milliseconds(300)); }});
  }
  auto [service, end_service] = WithCancel(Context::Background());
  std::jthread ender([end = end_service] {
    std::this_thread::sleep_for(milliseconds(300));
    end();
  });
  const auto start = steady_clock::now();
  Status st = c.Wait(service, milliseconds(500));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "termination timed out after 500ms");
  // 300 ms of serving plus the 500 ms limit (the hooks alone would take 600 ms and succeed).
  EXPECT_GE(took, milliseconds(790));
  EXPECT_LT(took, milliseconds(3000));
}

TEST_F(CoordinatorTest, SignalEndsTheSignalContextOnce) {
  // The signal is delivered to the process: every thread of this test binary must have it
  // blocked, which holds for a freshly started death-test child that blocks first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockTerminationSignals();
        Coordinator c(Context::Background());
        c.CatchSignals();
        ::kill(::getpid(), SIGTERM);
        if (c.SignalContext().WaitFor(seconds(5)))
          std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(milliseconds(100));
        std::_Exit(c.SignalContext().Done() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tools::shutdown
