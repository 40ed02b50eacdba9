/*
 * Checks the process collector against two sources: the live /proc of the test process, where
 * bounds and growth are asserted, and the fixture's tree, where exact figures are known. Collect
 * puts a collector into a fresh registry, gathers once and flattens the families into a map from
 * name to value, which the tests then compare. The fixture tests also call the procfs readers
 * directly, for I/O wait, total memory and a failing stat file.
 */
#include "tools/metrics/process_collector.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "tests/metrics/busy_process.hpp"
#include "tests/metrics/proc_fixture.hpp"
#include "tools/metrics/registry.hpp"

namespace tools::metrics {
namespace {

// A figure the collector left out has no key here, yet indexing the returned map with operator[]
// inserts a 0. Tests that care about missing figures therefore check the size before they index.
std::map<std::string, double> Collect(const procfs::Proc& proc) {
  Registry registry;
  EXPECT_TRUE(registry.Register(NewProcessCollector(proc)).ok());
  auto families = registry.Gather();
  EXPECT_TRUE(families.ok());
  std::map<std::string, double> values;
  for (const auto& f : *families) {
    values[f.name] = f.metrics.at(0).value;
  }
  return values;
}

TEST(ProcessCollector, ReadsSaneValuesOfThisProcess) {
  auto values = Collect({});
  ASSERT_EQ(values.size(), 6u);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is the one reported, not rlim_max.
  EXPECT_EQ(values["process_max_fds"], static_cast<double>(limit.rlim_cur));
  const double now = static_cast<double>(time(nullptr));
  // One second of slack, because both the clock reading and the boot time are in whole seconds.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
}

// Each figure follows what this process does between two collections: CPU seconds grow by the
// CPU time burnt, resident memory by the memory touched, open descriptors by the
// descriptors opened.
TEST(ProcessCollector, FollowsThisProcess) {
  // Read before the first collection, and again after the second, so that cpu_used spans the whole
  // interval between them.
  const double cpu_before = test_metrics::ProcessCpuSeconds();
  auto before = Collect({});
  constexpr std::size_t kTouched = 64 << 20;
  // The memory and the descriptors are held in named variables so that they still exist at the
  // second collection.
  const std::vector<char> touched = test_metrics::TouchMemory(kTouched);
  const auto fds = test_metrics::OpenDescriptors(10);
  test_metrics::BurnCpu(0.3);
  auto after = Collect({});
  const double cpu_used = test_metrics::ProcessCpuSeconds() - cpu_before;

  // The accounting counts in clock ticks.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double cpu_grew = after["process_cpu_seconds_total"] - before["process_cpu_seconds_total"];
  // Three ticks either way absorb the rounding of the counters: 0.03 s at 100 ticks per second.
  EXPECT_GE(cpu_grew, cpu_used - 3 * tick);
  EXPECT_LE(cpu_grew, cpu_used + 3 * tick);
  // Asks for 48 of the 64 MiB, as the rest of the resident set may shrink meanwhile.
  EXPECT_GE(after["process_resident_memory_bytes"] - before["process_resident_memory_bytes"],
            0.75 * kTouched);
  EXPECT_EQ(after["process_open_fds"] - before["process_open_fds"], 10);
}

using test_metrics::FixtureProc;

TEST_F(FixtureProc, ParsesStatWithAwkwardCommandNames) {
  const long ticks = Ticks();
  // utime 3 s, stime 1 s, start 50 s after boot, rss 100 pages, blkio 2 s.
  WriteStat(3 * ticks, ticks, 50 * ticks, 100, 2 * ticks);
  // The wanted line is not the first, and its soft and hard limits differ, so picking the wrong
  // line or column would show.
  Write("42/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max processes             63704                63704                processes \n"
        "Max open files            4096                 524288               files     \n");
  auto values = Collect(Proc());
  EXPECT_EQ(values["process_cpu_seconds_total"], 4);
  // The stat file gives virtual size in bytes but resident size in pages, so only the latter is
  // multiplied by the page size.
  EXPECT_EQ(values["process_virtual_memory_bytes"], 4096000);
  EXPECT_EQ(values["process_resident_memory_bytes"], 100.0 * getpagesize());
  // Boot time 1700000000 from the fixture plus the 50 s start offset.
  EXPECT_EQ(values["process_start_time_seconds"], 1700000050);
  EXPECT_EQ(values["process_open_fds"], 4);
  EXPECT_EQ(values["process_max_fds"], 4096);

  auto stat = procfs::ReadStat(Proc());
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->iowait_seconds, 2);
  auto mem = procfs::ReadMemTotal(Proc());
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(*mem, 16384u * 1024);
}

TEST_F(FixtureProc, UnreadableValuesAreLeftOut) {
  // The line breaks off before the CPU, start and memory fields, so the four figures taken from it
  // vanish together. The two left come from the fd directory and the limits file.
  Write("42/stat", "42 (x) S 1 2\n");
  Write("42/limits", "Max open files            unlimited            unlimited            files\n");
  auto values = Collect(Proc());
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values["process_open_fds"], 4);
  EXPECT_TRUE(std::isinf(values["process_max_fds"]));
  EXPECT_FALSE(procfs::ReadStat(Proc()).ok());
}

}  // namespace
}  // namespace tools::metrics
