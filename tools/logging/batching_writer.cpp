#include "tools/logging/batching_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tools/core/fd_io.hpp"
#include "tools/logging/dropped_records.hpp"

namespace tools::logging {

// Shared by the writer and its thread, so that a thread abandoned in a stalled sink still has
// everything it uses.
struct BatchingWriter::State {
  State(std::string output_name, Sink sink_fn, NoticeFormatter notice_fn, std::size_t max_pending)
      : output(std::move(output_name)),
        sink(std::move(sink_fn)),
        notice(std::move(notice_fn)),
        max_pending_bytes(max_pending),
        dropped_total(DroppedRecordsCounter(output)) {}

  const std::string output;
  const Sink sink;
  const NoticeFormatter notice;
  const std::size_t max_pending_bytes;
  std::atomic<std::uint64_t>& dropped_total;

  std::mutex mutex;
  std::condition_variable work;      // the writer waits for records or the stop
  std::condition_variable progress;  // flushers wait for their records, the stop for the end
  std::string pending;
  std::uint64_t appended = 0;      // bytes appended since the start
  std::uint64_t written = 0;       // bytes handed to the sink since the start
  std::uint64_t flush_target = 0;  // write without lingering up to here
  // Set by the first drop and cleared when the writer takes the queue: while it is set every
  // record is dropped, so the drops form one gap right after what is pending.
  bool full = false;
  std::uint64_t unreported = 0;  // records dropped since the last report
  bool stopping = false;
  bool finished = false;  // the writer thread is done
};

BatchingWriter::BatchingWriter(std::string output, Sink sink, NoticeFormatter notice,
                               std::size_t max_pending_bytes)
    : state_(std::make_shared<State>(std::move(output), std::move(sink), std::move(notice),
                                     max_pending_bytes)),
      thread_([state = state_] { Run(state); }) {}

BatchingWriter::~BatchingWriter() {
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_one();
    finished = state_->progress.wait_for(lock, kStopTimeout, [&] { return state_->finished; });
  }
  if (finished)
    thread_.join();
  else
    thread_.detach();
}

bool BatchingWriter::Append(std::string_view records) {
  State& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.full || (!s.pending.empty() && s.pending.size() + records.size() > s.max_pending_bytes)) {
      s.full = true;
      const auto count =
          static_cast<std::uint64_t>(std::count(records.begin(), records.end(), '\n'));
      s.unreported += count;
      s.dropped_total.fetch_add(count, std::memory_order_relaxed);
      return false;
    }
    // The writer waits only while nothing is pending.
    wake = s.pending.empty();
    s.pending.append(records);
    s.appended += records.size();
  }
  if (wake)
    s.work.notify_one();
  return true;
}

bool BatchingWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.appended;
  if (s.written >= target)
    return true;
  s.flush_target = std::max(s.flush_target, target);
  return s.progress.wait_until(lock, deadline, [&] { return s.written >= target; });
}

void BatchingWriter::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::string batch;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(s.mutex);
      s.work.wait(lock, [&] { return !s.pending.empty() || s.stopping; });
      if (s.pending.empty()) {
        s.finished = true;
        s.progress.notify_all();
        return;
      }
      if (!s.stopping && s.flush_target <= s.written && s.pending.size() < kBatchBytes) {
        // Let records pile up without holding the lock, so appenders never wait for it.
        lock.unlock();
        std::this_thread::sleep_for(kLinger);
        lock.lock();
      }
      batch.swap(s.pending);
      dropped = std::exchange(s.unreported, 0);
      s.full = false;
    }
    const std::uint64_t appended_bytes = batch.size();
    if (dropped > 0)
      batch += s.notice(std::to_string(dropped) + " log records dropped for " + s.output);
    Status st = s.sink(batch);
    if (!st.ok()) {
      std::string line = "Failed to fire hook: " + st.error().Text() + "\n";
      (void)WriteAll(STDERR_FILENO, line, "stderr");
    }
    batch.clear();
    if (batch.capacity() > kBatchBytes)
      batch.shrink_to_fit();  // a burst does not pin its peak for the life of the process
    {
      std::lock_guard lock(s.mutex);
      s.written += appended_bytes;
    }
    s.progress.notify_all();
  }
}

}  // namespace tools::logging
