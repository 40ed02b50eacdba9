/*
 * Checks the retry delay curve as plain numbers and the waiting built on it against a real clock.
 * The curve cases call SigmoidDelay directly; the retry cases build a backoff, call BackoffRetry
 * once with a live, cancelled or expired context, and look at the elapsed time, the error text or
 * the announced lines. Announcements are polled for up to five seconds, so a line may arrive after
 * BackoffRetry has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/jobs/captured_records.hpp"
#include "tools/backoff/backoff.hpp"
#include "tools/core/format.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools {
namespace {

using namespace std::chrono;

std::vector<int> Delays(double max_seconds, int calls) {
  std::vector<int> out;
  for (int n = 0; n < calls; ++n)
    out.push_back(static_cast<int>(SigmoidDelay(n, max_seconds).count()));
  return out;
}

TEST(SigmoidDelayTest, CurveForFifteenSeconds) {
  EXPECT_EQ(Delays(15, 26), (std::vector<int>{1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  2,  2,  3,
                                              5, 6, 8, 10, 11, 13, 14, 14, 15, 15, 15, 15, 15}));
  // Ten ones plus 2+2+3+5+6+8+10+11+13+14 make 84, the seconds spent over the first twenty
  // attempts.
  int total = 0;
  for (int d : Delays(15, 20))
    total += d;
  EXPECT_EQ(total, 84);
  // The curve approaches max + 1 without passing it.
  EXPECT_EQ(SigmoidDelay(1000, 15), seconds(16));
}

TEST(SigmoidDelayTest, CurveForFiveSecondsAndZero) {
  // The lower maximum also delays the rise: the first 2 comes at n = 13, against n = 10 on the
  // fifteen-second curve.
  EXPECT_EQ(Delays(5, 21),
            (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5}));
  // A zero maximum still gives one second per attempt, not an immediate retry.
  EXPECT_EQ(Delays(0, 40), std::vector<int>(40, 1));
}

// Records the announcements like the system logger would receive them.
struct RecordingLogger {
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // Held through a shared pointer so that copies of the logger append to one list, which the test
  // reads through its own instance.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  void InfofWithCtx(const Context&, std::string_view fmt, seconds delay) const {
    std::lock_guard lock(shared->mu);
    shared->lines.push_back(Format(fmt, delay));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(shared->mu);
    return shared->lines;
  }
};

TEST(BackoffRetryTest, WaitsTheDelayAndAnnouncesIt) {
  RecordingLogger logger;
  auto backoff = NewBackoff(seconds(15), {BackoffWithLogger(logger)});
  const auto start = steady_clock::now();
  ASSERT_TRUE(backoff->BackoffRetry(Context::Background()).ok());
  // The first delay is one second; the bound leaves 10 ms of slack for timing.
  EXPECT_GE(steady_clock::now() - start, milliseconds(990));
  for (int i = 0; i < 500 && logger.Lines().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(logger.Lines(), std::vector<std::string>{"Retrying in 1s\n"});
}

TEST(BackoffRetryTest, AnnouncesThroughTheSystemLogger) {
  logging::SystemLogger logger = logging::New();
  auto output = std::make_shared<file_storage::testing::CapturedRecords>();
  logger.logger().AddOutput(output);
  auto backoff = NewBackoff(milliseconds(0), {BackoffWithLogger(logger)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context has ended already, yet the announcement is still expected below, naming one second
  // although the maximum is zero.
  EXPECT_FALSE(backoff->BackoffRetry(ctx).ok());
  for (int i = 0; i < 500 && output->All().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(output->Messages(logging::Level::kInfo), std::vector<std::string>{"Retrying in 1s\n"});
}

TEST(BackoffRetryTest, CancelledContextEndsTheWaitAtOnce) {
  auto backoff = NewBackoff(seconds(15), {BackoffWithLogger(std::shared_ptr<RecordingLogger>())});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread is declared after the context, so its joining destructor runs before the context is
  // destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  const auto start = steady_clock::now();
  Status st = backoff->BackoffRetry(ctx);
  // Cancellation comes after about 100 ms; a wait that ignored it would last the full second and
  // miss this bound.
  EXPECT_LT(steady_clock::now() - start, milliseconds(900));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_TRUE(IsContextEnded(st.error()));
}

TEST(BackoffRetryTest, EndedContextFailsWithoutWaiting) {
  auto backoff = NewBackoff(seconds(15), {BackoffWithLogger(std::shared_ptr<RecordingLogger>())});
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1));
  // Lets the one-millisecond deadline pass first, so that BackoffRetry starts with an ended
  // context.
  ctx.Wait();
  const auto start = steady_clock::now();
  Status st = backoff->BackoffRetry(ctx);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
}

}  // namespace
}  // namespace tools
