#include "tools/logging/batching_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/logging/log_capture.hpp"

namespace tools::logging {
namespace {

using namespace std::chrono_literals;

// Keeps every batch it is handed; can hold the writer inside its first call until released.
class RecordingSink {
 public:
  BatchingWriter::Sink sink() {
    return [this](std::string_view records) {
      {
        std::lock_guard lock(mutex_);
        batches_.emplace_back(records);
      }
      if (!entered_first_.exchange(true)) {
        entered_.set_value();
        release_future_.wait();
      }
      return Ok();
    };
  }
  // Makes the first call return at once.
  void DoNotHold() { release_.set_value(); }
  void WaitUntilHolding() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

  std::vector<std::string> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::string all() const {
    std::string text;
    for (const auto& b : batches())
      text += b;
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> batches_;
  std::atomic<bool> entered_first_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

TEST(BatchingWriter, DeliversEveryRecordWholeAndInOrderOfEachThread) {
  RecordingSink recorded;
  recorded.DoNotHold();
  BatchingWriter writer(recorded.sink());
  writer.Flush();  // nothing appended yet: returns at once

  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kRecords; ++i)
        writer.Append("thread=" + std::to_string(t) + " record=" + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads)
    thread.join();
  writer.Flush();

  std::vector<int> next(kThreads, 0);
  for (const std::string& batch : recorded.batches()) {
    ASSERT_FALSE(batch.empty());
    ASSERT_EQ(batch.back(), '\n') << "a batch must end with a whole record";
  }
  std::istringstream lines(recorded.all());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread=%d record=%d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[t]) << "records of one thread out of order";
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
  EXPECT_LT(recorded.batches().size(), static_cast<std::size_t>(count));
}

TEST(BatchingWriter, RecordsAppendedDuringAWriteGoOutTogetherInTheNextOne) {
  RecordingSink recorded;
  BatchingWriter writer(recorded.sink());
  writer.Append("first\n");
  recorded.WaitUntilHolding();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string record = "record " + std::to_string(i) + "\n";
    writer.Append(record);
    expected += record;
  }
  recorded.Release();
  writer.Flush();
  EXPECT_EQ(recorded.batches(), (std::vector<std::string>{"first\n", expected}));
}

TEST(BatchingWriter, AppendWaitsForRoomInsteadOfDroppingRecords) {
  RecordingSink recorded;
  BatchingWriter writer(recorded.sink());
  writer.Append("first\n");
  recorded.WaitUntilHolding();

  const std::string record(1023, 'x');
  const std::size_t records = BatchingWriter::kMaxPendingBytes / 1024 + 16;
  std::atomic<bool> appended_all{false};
  std::thread appender([&] {
    for (std::size_t i = 0; i < records; ++i)
      writer.Append(record + "\n");
    appended_all = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(appended_all) << "the queue must stop growing while the sink is busy";

  recorded.Release();
  appender.join();
  writer.Flush();
  EXPECT_EQ(recorded.all().size(), 6 + records * 1024);
}

TEST(BatchingWriter, StoppingWritesWhatIsPending) {
  RecordingSink recorded;
  recorded.DoNotHold();
  {
    BatchingWriter writer(recorded.sink());
    writer.Append("one\n");
    writer.Append("two\n");
  }
  EXPECT_EQ(recorded.all(), "one\ntwo\n");
}

TEST(BatchingWriter, SinkFailureIsReportedOnStandardErrorAndWritingGoesOn) {
  testing::FdCapture err(2);
  std::vector<std::string> written;
  BatchingWriter writer([&written](std::string_view records) -> Status {
    if (records.find("lost") != std::string_view::npos)
      return Error("disk on fire");
    written.emplace_back(records);
    return Ok();
  });
  writer.Append("lost\n");
  writer.Flush();
  writer.Append("kept\n");
  writer.Flush();
  EXPECT_EQ(err.Finish(), "Failed to fire hook: disk on fire\n");
  EXPECT_EQ(written, std::vector<std::string>{"kept\n"});
}

}  // namespace
}  // namespace tools::logging
