/*
 * Tests the Lazy slot and the helpers around it: concurrent callers share one build, and a failed
 * build can be tried again. Get hands an error back to its caller, whereas Provide ends the
 * process with the error's text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/di/lazy.hpp"

namespace file_storage::di {
namespace {

TEST(LazyTest, BuiltOnceOnFirstDemandAndShared) {
  Lazy<int> slot;
  std::atomic<int> builds{0};
  auto build = [&]() -> tools::Result<std::shared_ptr<int>> {
    ++builds;
    // Keeps the first build running long enough for the other threads to ask for the value
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<int>(7);
  };
  EXPECT_EQ(builds, 0);
  std::vector<std::shared_ptr<int>> got(4);
  {
    // The jthreads join when this block ends, so builds and got are read only after every thread
    // has finished.
    std::vector<std::jthread> demands;
    for (auto& g : got)
      demands.emplace_back([&] { g = Provide(slot, build); });
  }
  EXPECT_EQ(builds, 1);
  for (const auto& g : got)
    EXPECT_EQ(g, got[0]);
  EXPECT_EQ(*got[0], 7);
}

TEST(LazyTest, FailedBuildIsNotRemembered) {
  Lazy<int> slot;
  int calls = 0;
  auto flaky = [&]() -> tools::Result<std::shared_ptr<int>> {
    if (++calls == 1)
      return tools::Error("down");
    return std::make_shared<int>(1);
  };
  EXPECT_FALSE(slot.Get(flaky).ok());
  EXPECT_TRUE(slot.Get(flaky).ok());
  // The second Get ran the builder again instead of returning the stored error.
  EXPECT_EQ(calls, 2);
}

TEST(LazyDeathTest, ConstructionFailureStopsTheProcessWithItsText) {
  Lazy<int> slot;
  EXPECT_EXIT(Provide(slot,
                      []() -> tools::Result<std::shared_ptr<int>> {
                        return tools::Wrap(tools::Error("dial tcp: refused"),
                                           "di - provideRabbitmqConnection connFactory failed");
                      }),
              ::testing::ExitedWithCode(1),
              "di - provideRabbitmqConnection connFactory failed: dial tcp: refused");
}

TEST(LazyDeathTest, AbsentComponentIsNil) {
  Lazy<int> slot;
  // A null pointer is a successful result, so Provide returns it; only NotNil turns it into an
  // exit.
  auto absent =
      Provide(slot, []() -> tools::Result<std::shared_ptr<int>> { return std::shared_ptr<int>(); });
  EXPECT_EQ(absent, nullptr);
  EXPECT_EXIT(NotNil(absent), ::testing::ExitedWithCode(1), "is nil!");
}

}  // namespace
}  // namespace file_storage::di
