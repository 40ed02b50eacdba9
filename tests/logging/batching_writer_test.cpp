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
#include "tools/logging/dropped_records.hpp"

namespace tools::logging {
namespace {

using namespace std::chrono_literals;

std::string Notice(std::string_view message) {
  return "notice: " + std::string(message) + "\n";
}

// Far beyond any wait a healthy sink needs: a flush that reaches it has failed.
std::chrono::steady_clock::time_point Eventually() {
  return std::chrono::steady_clock::now() + 60s;
}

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

// Lets the sink go on, waits for what was queued, then writes the record "after" alone.
void ReleaseThenAppendAfter(RecordingSink& recorded, BatchingWriter& writer) {
  recorded.Release();
  ASSERT_TRUE(writer.Flush(Eventually()));
  ASSERT_TRUE(writer.Append("after\n"));
  ASSERT_TRUE(writer.Flush(Eventually()));
}

TEST(BatchingWriter, DeliversEveryRecordWholeAndInOrderOfEachThread) {
  RecordingSink recorded;
  recorded.DoNotHold();
  BatchingWriter writer("in-order", recorded.sink(), Notice);
  // Nothing appended yet: done at once, even with a deadline already past.
  EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now()));

  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(
            writer.Append("thread=" + std::to_string(t) + " record=" + std::to_string(i) + "\n"));
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(writer.Flush(Eventually()));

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
  BatchingWriter writer("together", recorded.sink(), Notice);
  writer.Append("first\n");
  recorded.WaitUntilHolding();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string record = "record " + std::to_string(i) + "\n";
    writer.Append(record);
    expected += record;
  }
  recorded.Release();
  ASSERT_TRUE(writer.Flush(Eventually()));
  EXPECT_EQ(recorded.batches(), (std::vector<std::string>{"first\n", expected}));
}

// While the sink is busy the queue fills up; from the first record that does not fit, every
// record is dropped until the writer takes the queue, and the count is reported right after
// what was queued, once.
TEST(BatchingWriter, AFullQueueDropsAndReportsTheCountOnceTheSinkMoves) {
  RecordingSink recorded;
  std::atomic<std::uint64_t>& dropped = DroppedRecordsCounter("full-queue");
  const std::uint64_t dropped_before = dropped.load();
  BatchingWriter writer("full-queue", recorded.sink(), Notice, /*max_pending_bytes=*/64);
  ASSERT_TRUE(writer.Append("first\n"));
  recorded.WaitUntilHolding();

  std::string queued;
  for (int i = 0; i < 6; ++i) {
    std::string record = "record-0" + std::to_string(i) + "\n";  // 10 bytes: six fit in 64
    ASSERT_TRUE(writer.Append(record)) << i;
    queued += record;
  }
  EXPECT_FALSE(writer.Append("record-06\n"));
  EXPECT_FALSE(writer.Append("x\n")) << "a small record must not slip into the gap";
  EXPECT_FALSE(writer.Append("two\nrecords\n"));
  EXPECT_EQ(dropped.load() - dropped_before, 4u);

  ReleaseThenAppendAfter(recorded, writer);
  EXPECT_EQ(recorded.batches(),
            (std::vector<std::string>{
                "first\n", queued + "notice: 4 log records dropped for full-queue\n", "after\n"}));
  EXPECT_EQ(dropped.load() - dropped_before, 4u);
}

// A queue for a sink that should get the present first (the broker after an outage): the oldest
// records make room for each new one, the count is reported where the gap is, before the
// records that survived, and batches stay small so little waits inside the sink.
TEST(BatchingWriter, DropOldestMakesRoomReportsTheGapFirstAndKeepsOrder) {
  RecordingSink recorded;
  std::atomic<std::uint64_t>& dropped = DroppedRecordsCounter("drop-oldest");
  const std::uint64_t dropped_before = dropped.load();
  BatchingWriter writer("drop-oldest", recorded.sink(), Notice, /*max_pending_bytes=*/64,
                        Overflow::kDropOldest);
  ASSERT_TRUE(writer.Append("first\n"));
  recorded.WaitUntilHolding();

  for (int i = 0; i < 20; ++i) {
    // 10 bytes: six fit in 64
    ASSERT_TRUE(writer.Append("record-" + std::to_string(10 + i) + "\n")) << i;
  }
  EXPECT_FALSE(writer.Flush(std::chrono::steady_clock::now()));
  EXPECT_EQ(dropped.load() - dropped_before, 14u);
  // Larger than the whole queue: everything older goes, and it gets in alone.
  const std::string large(100, 'L');
  ASSERT_TRUE(writer.Append(large + "\n"));
  EXPECT_EQ(dropped.load() - dropped_before, 20u);

  ReleaseThenAppendAfter(recorded, writer);
  EXPECT_EQ(recorded.batches(),
            (std::vector<std::string>{
                "first\n", "notice: 20 log records dropped for drop-oldest\n" + large + "\n",
                "after\n"}));

  // Without a full queue a flush waits for what the sink holds, not for the drops after it.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "record " + std::to_string(i) + " of a batch larger than one write takes\n";
  BatchingWriter big("drop-oldest-batches", recorded.sink(), Notice, 1 << 20,
                     Overflow::kDropOldest);
  ASSERT_TRUE(big.Append(many));
  ASSERT_TRUE(big.Flush(Eventually()));
  const std::vector<std::string> batches = recorded.batches();
  std::string delivered;
  for (std::size_t i = 3; i < batches.size(); ++i) {
    EXPECT_LE(batches[i].size(), BatchingWriter::kBatchBytes);
    EXPECT_EQ(batches[i].back(), '\n');
    delivered += batches[i];
  }
  EXPECT_GT(batches.size(), 4u);
  EXPECT_EQ(delivered, many);
}

TEST(BatchingWriter, FlushGivesUpOnAStalledSinkAtItsDeadline) {
  RecordingSink recorded;
  BatchingWriter writer("stalled-flush", recorded.sink(), Notice);
  writer.Append("held\n");
  recorded.WaitUntilHolding();
  writer.Append("waiting\n");
  EXPECT_FALSE(writer.Flush(std::chrono::steady_clock::now() + 50ms));
  recorded.Release();
  EXPECT_TRUE(writer.Flush(Eventually()));
  EXPECT_EQ(recorded.all(), "held\nwaiting\n");
}

// A writer whose sink never returns must not hold up its owner's destruction (the end of a
// command, the replacement of the outputs) for ever: the thread is left to finish on its own
// with the sink it still uses.
TEST(BatchingWriter, StoppingGivesUpOnAStalledSinkAndItsThreadFinishesLater) {
  struct Shared {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Shared>();
  {
    BatchingWriter writer(
        "stalled-stop",
        [shared](std::string_view) {
          if (shared->calls.fetch_add(1) == 0) {
            shared->entered.set_value();
            shared->released.wait();
          }
          return Ok();
        },
        Notice);
    writer.Append("held\n");
    shared->entered.get_future().wait();
    writer.Append("pending\n");
  }  // returns after BatchingWriter::kStopTimeout
  shared->release.set_value();
  // The abandoned thread still writes what was pending.
  const auto until = Eventually();
  while (shared->calls.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shared->calls.load(), 2);
}

// Waits, without a flush, until the sink has been handed `text` (at most a minute).
bool ReachesTheSinkOnItsOwn(const RecordingSink& recorded, const std::string& text) {
  const auto deadline = Eventually();
  while (recorded.all().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Appenders leave a busy writer alone and wake only an idle one: a record that comes to an idle
// writer, first or after a written batch, must still go out without anyone flushing.
TEST(BatchingWriter, RecordsReachTheSinkWithoutAFlushAfterIdlePauses) {
  RecordingSink recorded;
  recorded.DoNotHold();
  BatchingWriter writer("idle", recorded.sink(), Notice);
  ASSERT_TRUE(writer.Append("one\n"));
  ASSERT_TRUE(ReachesTheSinkOnItsOwn(recorded, "one\n"));
  for (int i = 0; i < 3; ++i) {
    const std::string record = "after pause " + std::to_string(i) + "\n";
    ASSERT_TRUE(writer.Append(record));
    ASSERT_TRUE(ReachesTheSinkOnItsOwn(recorded, record));
  }
  EXPECT_EQ(recorded.all(), "one\nafter pause 0\nafter pause 1\nafter pause 2\n");
}

TEST(BatchingWriter, StoppingWritesWhatIsPending) {
  RecordingSink recorded;
  recorded.DoNotHold();
  {
    BatchingWriter writer("stopping", recorded.sink(), Notice);
    writer.Append("one\n");
    writer.Append("two\n");
  }
  EXPECT_EQ(recorded.all(), "one\ntwo\n");
}

TEST(BatchingWriter, SinkFailureIsReportedOnStandardErrorAndWritingGoesOn) {
  testing::FdCapture err(2);
  std::vector<std::string> written;
  BatchingWriter writer(
      "failing",
      [&written](std::string_view records) -> Status {
        if (records.find("lost") != std::string_view::npos)
          return Error("disk on fire");
        written.emplace_back(records);
        return Ok();
      },
      Notice);
  writer.Append("lost\n");
  ASSERT_TRUE(writer.Flush(Eventually()));
  writer.Append("kept\n");
  ASSERT_TRUE(writer.Flush(Eventually()));
  EXPECT_EQ(err.Finish(), "Failed to fire hook: disk on fire\n");
  EXPECT_EQ(written, std::vector<std::string>{"kept\n"});
}

}  // namespace
}  // namespace tools::logging
