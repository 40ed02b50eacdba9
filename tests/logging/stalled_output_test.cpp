// A reader that stops reading costs its own output records, never the callers' time nor the
// records of the other outputs; once it reads again it learns how many it missed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "tests/logging/log_capture.hpp"
#include "tests/logging/read_until.hpp"
#include "tools/logging/dropped_records.hpp"
#include "tools/logging/hooks.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::logging {
namespace {

using namespace std::chrono_literals;

TEST(StalledOutput, DropsForThatOutputOnlyAndReportsTheCountOnceDrained) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const std::string name = "stalled-pipe";
  std::atomic<std::uint64_t>& dropped = DroppedRecordsCounter(name);
  const std::uint64_t dropped_before = dropped.load();

  constexpr int kRecords = 6000;  // about 6 MiB: more than the pipe and the queue hold
  const std::string padding(1000, 'p');
  std::uint64_t lost = 0;
  std::string drained;
  {
    SystemLogger log = New();
    // First: a drop must not keep the record from the outputs after it.
    log.logger().AddOutput(
        std::make_shared<FileDescriptorHook>(fds[1], name, testing::PlainNotice));
    auto collected = std::make_shared<testing::CollectingOutput>();
    log.logger().AddOutput(collected);
    for (int i = 0; i < kRecords; ++i)
      log.Infof("record-%d %s", i, padding);

    EXPECT_EQ(collected->lines().size(), static_cast<std::size_t>(kRecords));
    lost = dropped.load() - dropped_before;
    ASSERT_GT(lost, 0u);
    ASSERT_LT(lost, static_cast<std::uint64_t>(kRecords));
    EXPECT_FALSE(log.logger().Flush(50ms)) << "nobody reads: the flush must give up";

    const std::string report = std::to_string(lost) + " log records dropped for " + name + "\n";
    drained = testing::ReadUntil(fds[0], report, 60s);
    ASSERT_NE(drained.find(report), std::string::npos) << drained.size() << " bytes drained";
    ASSERT_TRUE(log.logger().Flush(60s));
  }  // the output is gone before the pipe closes
  ::close(fds[0]);
  ::close(fds[1]);

  // What was queued before the first drop arrives whole and in order, then the report once.
  std::istringstream lines(drained);
  std::string line;
  std::uint64_t delivered = 0;
  while (std::getline(lines, line) && line.find("record-") != std::string::npos) {
    ASSERT_NE(line.find("message=\"record-" + std::to_string(delivered) + " "), std::string::npos)
        << line.substr(0, 120);
    ++delivered;
  }
  EXPECT_EQ(delivered + lost, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(line, std::to_string(lost) + " log records dropped for " + name);
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace
}  // namespace tools::logging
