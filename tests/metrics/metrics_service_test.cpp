#include "src/services/process_metrics/metrics_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/metrics/busy_process.hpp"
#include "tests/metrics/proc_fixture.hpp"

namespace file_storage::services {
namespace {

using test_metrics::FixtureProc;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  MetricsService::Clock Func() {
    return [this] { return now; };
  }
};

TEST_F(FixtureProc, CpuIsTheShareOfOneProcessorSinceThePreviousCall) {
  const long t = Ticks();
  WriteStat(10 * t, 5 * t, 0, 1024, 1 * t);
  ManualClock clock;
  MetricsService service(Proc(), clock.Func());

  auto first = service.DoStats();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Cpu, 0);
  // 1024 pages of the 16 MiB machine.
  EXPECT_EQ(first->Memory,
            100 * static_cast<float>(1024 * getpagesize()) / static_cast<float>(16384 * 1024));

  // 1 s user, 0.5 s system and 0.5 s I/O wait more over 4 s: half a processor.
  WriteStat(11 * t, 5 * t + t / 2, 0, 1024, 1 * t + t / 2);
  clock.now += std::chrono::seconds(4);
  auto second = service.DoStats();
  ASSERT_TRUE(second.ok());
  EXPECT_DOUBLE_EQ(second->Cpu, 50);

  // Busy on three processors for 2 s: more than 100.
  WriteStat(17 * t, 5 * t + t / 2, 0, 1024, 1 * t + t / 2);
  clock.now += std::chrono::seconds(2);
  EXPECT_DOUBLE_EQ(service.DoStats()->Cpu, 300);
}

TEST_F(FixtureProc, UnreadableValuesGiveZeroWithoutError) {
  const long t = Ticks();
  WriteStat(10 * t, 5 * t, 0, 1024, 0);
  std::filesystem::remove(root_ / "meminfo");
  ManualClock clock;
  MetricsService service(Proc(), clock.Func());
  ASSERT_TRUE(service.DoStats().ok());
  std::filesystem::remove(root_ / "42" / "stat");
  clock.now += std::chrono::seconds(1);
  auto stats = service.DoStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->Cpu, 0);
  EXPECT_EQ(stats->Memory, 0);
}

TEST_F(FixtureProc, AHandleThatFailedAtStartIsOpenedByTheNextCall) {
  MetricsService service(Proc());
  auto missing = service.DoStats();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with(
      "metrics_service MetricsService DoStats NewProcess failed: "))
      << missing.error().Text();

  WriteStat(Ticks(), 0, 0, 10, 0);
  auto opened = service.DoStats();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Cpu, 0);  // the first measurement of the new handle
  EXPECT_GT(opened->Memory, 0);
}

// Between two calls this process burns a known amount of CPU and touches a known amount of
// memory: the CPU share is that CPU time over the wall time between the calls, and the memory
// share grows by at least most of the touched bytes.
TEST(MetricsService, ReadsThisProcess) {
  MetricsService service;
  const auto wall_before = std::chrono::steady_clock::now();
  const double cpu_before = test_metrics::ProcessCpuSeconds();
  auto first = service.DoStats();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Cpu, 0);
  EXPECT_GT(first->Memory, 0);
  EXPECT_LT(first->Memory, 100);

  constexpr std::size_t kTouched = 64 << 20;
  const std::vector<char> touched = test_metrics::TouchMemory(kTouched);
  test_metrics::BurnCpu(0.3);
  auto second = service.DoStats();
  const double cpu_used = test_metrics::ProcessCpuSeconds() - cpu_before;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  ASSERT_TRUE(second.ok());

  // The accounting counts in clock ticks: allow a few on top of the measured share.
  const double share = 100 * cpu_used / wall.count();
  const double tick_share = 100 * 3.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall.count();
  EXPECT_GT(second->Cpu, 0);
  EXPECT_GE(second->Cpu, share * 0.5 - tick_share) << "share " << share;
  EXPECT_LE(second->Cpu, share * 1.5 + tick_share) << "share " << share;

  const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * getpagesize();
  EXPECT_GE(second->Memory - first->Memory, 0.75 * 100 * kTouched / machine)
      << first->Memory << " -> " << second->Memory;
}

}  // namespace
}  // namespace file_storage::services
