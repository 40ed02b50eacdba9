/*
 * Drives SystemLogger with outputs that collect, fail or write to a descriptor, and checks which
 * records arrive and in what form. Most tests build their own logger with New(), add outputs, log,
 * then read back the collected lines. The two DefaultSystemLogger tests instead replace the base
 * of one logger that the process shares, so each sets the base it needs before checking records.
 * Where output goes to a descriptor or file, capture starts before the logging call, and a flush
 * or the end of the process comes before the text is examined.
 */
#include "tools/logging/system_logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/logging/log_capture.hpp"
#include "tools/core/version.hpp"
#include "tools/logging/hooks.hpp"

namespace tools::logging {
namespace {

using testing::CollectingOutput;
using testing::FailingOutput;
using testing::FdCapture;
using testing::PlainNotice;

// Counts how often a logging call turned it into text.
struct Rendered {
  // Shared by the whole process, so a test must reset it before counting.
  static inline int count = 0;
  // The conversion itself does the counting: a call that drops its record before formatting leaves
  // count alone.
  operator std::string_view() const {  // NOLINT: converted by the formatting call
    ++count;
    return "rendered";
  }
};

// A file that cannot be opened gives an empty string rather than an error, so a caller must also
// look for text it expects.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The threshold is a number that grows with detail: 2 lets errors through but not warnings, and 6
// lets trace through. A new logger passes info and drops debug.
TEST(SystemLogger, ThresholdFiltersBeforeFormatting) {
  auto out = std::make_shared<CollectingOutput>();
  SystemLogger log = New();
  log.logger().AddOutput(out);
  Rendered::count = 0;
  log.Debugf("%s", Rendered{});
  log.DebugfWithCtx(Context::Background(), "%s", Rendered{});
  log.Traceln(Rendered{});
  log.Trace(Rendered{});
  // Four dropped calls, one each of the formatted, context, ln and plain forms, must all skip the
  // conversion.
  EXPECT_EQ(Rendered::count, 0);
  EXPECT_TRUE(out->lines().empty());

  log.Infof("%s", Rendered{});
  EXPECT_EQ(Rendered::count, 1);
  ASSERT_EQ(out->lines().size(), 1u);

  log.logger().SetThreshold(6);
  log.Tracef("t");
  log.Debugln("d");
  log.Warn("w");
  log.Log(Level::kError, "e");
  // Index 0 is still the Infof record from above, so the four new records start at index 1.
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("logLevel=trace message=t "), std::string::npos);
  EXPECT_NE(lines[2].find("logLevel=debug message=d "), std::string::npos);
  EXPECT_NE(lines[3].find("logLevel=warning message=w "), std::string::npos);
  EXPECT_NE(lines[4].find("logLevel=error message=e "), std::string::npos);

  log.logger().SetThreshold(2);
  log.Warningf("dropped");
  log.Errorf("kept");
  // Five lines stood before; the warning is dropped and the error kept, which makes six.
  EXPECT_EQ(out->lines().size(), 6u);
  EXPECT_FALSE(log.Enabled(Level::kWarning));
  EXPECT_TRUE(log.Enabled(Level::kError));
}

// Outputs run in the order they were added, and the first failure ends the round for that record:
// the one before it has the line, the one after it gets nothing.
TEST(SystemLogger, FailingOutputStopsLaterOutputsAndReportsOnStderr) {
  auto first = std::make_shared<CollectingOutput>();
  auto last = std::make_shared<CollectingOutput>();
  SystemLogger log = New();
  log.logger().AddOutput(first);
  log.logger().AddOutput(std::make_shared<FailingOutput>());
  log.logger().AddOutput(last);
  // Must start before the logging call, because the failure text goes straight to descriptor 2.
  FdCapture err(2);
  log.Info("hello");
  EXPECT_EQ(err.Finish(), "Failed to fire hook: disk on fire\n");
  EXPECT_EQ(first->lines().size(), 1u);
  EXPECT_TRUE(last->lines().empty());
}

TEST(SystemLogger, DerivationLeavesBaseUnchanged) {
  auto out = std::make_shared<CollectingOutput>();
  SystemLogger log = New();
  log.logger().AddOutput(out);
  // Setting a key again replaces its value, so the child carries b2 alone. The child was given no
  // output of its own, yet its record lands in the same collector.
  SystemLogger child = log.WithField("bucket", "b1").WithField("bucket", "b2");
  log.Info("base");
  child.Info("child");
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("bucket"), std::string::npos);
  EXPECT_NE(lines[1].find(" bucket=b2 "), std::string::npos);
  EXPECT_EQ(lines[1].find("b1"), std::string::npos);
}

TEST(SystemLogger, PlainAndLnForms) {
  auto out = std::make_shared<CollectingOutput>();
  SystemLogger log = New();
  log.logger().AddOutput(out);
  // The plain form puts a space only between operands when neither is a string: none after
  // "files:", one between 3 and 4. The ln form puts one between all operands.
  log.Info("files:", 3, 4);
  log.Infoln("files:", 3, 4);
  log.InfolnWithCtx(Context::Background(), "a", "b");
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("message=\"files:3 4\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("message=\"files: 3 4\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("message=\"a b\""), std::string::npos) << lines[2];
}

TEST(SystemLogger, WriterMakesARecordPerLine) {
  auto out = std::make_shared<CollectingOutput>();
  SystemLogger log = New();
  log.logger().AddOutput(out);
  {
    // The inner scope matters: destroying the writer is what sends the last line, which has no
    // newline.
    LogWriter w = log.WriterLevel(Level::kWarning);
    w.Write("first li");
    // Completes "first line", sends "second" whole, and leaves "unfinished" held back until the
    // writer goes away.
    w.Write("ne\nsecond\nunfinished");
  }
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("logLevel=warning message=\"first line\""), std::string::npos);
  EXPECT_NE(lines[1].find("message=second "), std::string::npos);
  EXPECT_NE(lines[2].find("message=unfinished "), std::string::npos);
}

TEST(SystemLoggerDeathTest, FatalWritesTheRecordAndExitsWithOne) {
  // Runs in the child process of the death test, so the logger is built and ended there and the
  // test process lives on.
  auto fatal = [] {
    SystemLogger log = New();
    // Batched: the record reaches standard error only if ending the process flushes it.
    log.logger().AddOutput(
        std::make_shared<FileDescriptorHook>(STDERR_FILENO, "stderr", PlainNotice));
    log.Fatalf("cmd - %s failed", "checkDB");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              "logLevel=fatal message=\"cmd - checkDB failed\"");
}

TEST(SystemLoggerDeathTest, PanicWritesTheRecordAndAborts) {
  auto panic = [] {
    SystemLogger log = New();
    // Batched: the record reaches standard error only if ending the process flushes it.
    log.logger().AddOutput(
        std::make_shared<FileDescriptorHook>(STDERR_FILENO, "stderr", PlainNotice));
    log.Panic("broken invariant");
  };
  // EXPECT_DEATH accepts a signal as well as a nonzero exit status, so the message pattern is what
  // ties the death to this record.
  EXPECT_DEATH(panic(), "logLevel=panic message=\"broken invariant\"");
}

TEST(DefaultSystemLogger, DiscardsBeforeInitThenWritesFileAndStdout) {
  testing::UseUtc();
  // The process id keeps test processes running side by side out of each other's folder.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("logging-init-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither folder exists yet, so initialisation has to create the missing parents.
  std::filesystem::path file = dir / "nested" / "storage.log";
  // Set before initialisation, since the version becomes the standing serviceVersion field.
  SetVersion("1.20.2");

  FdCapture out(1);
  DefaultSystemLogger().Info("before init");
  // At threshold 4 the info record below passes and the debug record does not.
  DefaultSystemLoggerInit(file.string(), "file-storage", 4);
  DefaultSystemLogger().Infof("%s %s", "service", "started");
  DefaultSystemLogger().Debug("below threshold");
  // Records may still be queued; without the flush both texts could be read too early.
  ASSERT_TRUE(DefaultSystemLogger().Flush());
  std::string stdout_text = out.Finish();

  std::string file_text = ReadFile(file);
  EXPECT_EQ(stdout_text, file_text);
  EXPECT_EQ(file_text.find("before init"), std::string::npos);
  EXPECT_EQ(file_text.find("below threshold"), std::string::npos);
  EXPECT_NE(file_text.find(" logLevel=info message=\"service started\" Datetime="),
            std::string::npos)
      << file_text;
  EXPECT_NE(file_text.find(" instanceID=0 serviceName=file-storage serviceVersion=1.20.2 "
                           "traceId=00000000000000000000000000000000\n"),
            std::string::npos)
      << file_text;
  // One newline means one record, which also rules out the two dropped ones in another form.
  EXPECT_EQ(std::count(file_text.begin(), file_text.end(), '\n'), 1);
  // The mask keeps the nine permission bits, which must come to 0600.
  auto perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second initialisation replaces the outputs and overwrites the standing fields.
  auto later = std::make_shared<CollectingOutput>();
  DefaultSystemLogger().SetBase(NewSystemLogger("file-storage", 7, "2.0.0", 6, {later}));
  DefaultSystemLogger().Debug("again");
  ASSERT_EQ(later->lines().size(), 1u);
  EXPECT_NE(later->lines()[0].find(" instanceID=7 serviceName=file-storage serviceVersion=2.0.0 "),
            std::string::npos);
  // The old file must not have grown: the "again" record went to the new output alone.
  EXPECT_EQ(ReadFile(file), file_text);
  std::filesystem::remove_all(dir);
}

// Four threads log without pause while the base is swapped 200 times. All bases share one
// collector and one service name, so a line lacking that name would betray a record made from an
// incomplete base.
TEST(DefaultSystemLogger, BaseReplacedWhileOthersLog) {
  auto out = std::make_shared<CollectingOutput>();
  DefaultSystemLogger().SetBase(NewSystemLogger("svc", 0, "1", 4, {out}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load())
        DefaultSystemLogger().Info("tick");
    });
  }
  for (std::uint64_t i = 1; i <= 200; ++i)
    DefaultSystemLogger().SetBase(NewSystemLogger("svc", i, "1", 4, {out}));
  stop = true;
  // The threads use stop by reference, so they must end before it goes out of scope, and before
  // the lines are read.
  for (auto& w : writers)
    w.join();
  for (const std::string& line : out->lines())
    EXPECT_NE(line.find(" serviceName=svc "), std::string::npos) << line;
}

}  // namespace
}  // namespace tools::logging
