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
  State(std::string output_name, Sink sink_fn, NoticeFormatter notice_fn, std::size_t max_pending,
        Overflow overflow_policy)
      : output(std::move(output_name)),
        sink(std::move(sink_fn)),
        notice(std::move(notice_fn)),
        max_pending_bytes(max_pending),
        overflow(overflow_policy),
        dropped_total(DroppedRecordsCounter(output)) {}

  // Bytes queued and not yet taken or dropped.
  std::size_t Live() const { return pending.size() - head; }

  const std::string output;
  const Sink sink;
  const NoticeFormatter notice;
  const std::size_t max_pending_bytes;
  const Overflow overflow;
  std::atomic<std::uint64_t>& dropped_total;

  std::mutex mutex;
  std::condition_variable work;      // the writer waits for records or the stop
  std::condition_variable progress;  // flushers wait for their records, the stop for the end
  std::string pending;
  // kDropOldest: the bytes at the front of `pending` that were dropped or taken; they are
  // removed once they are half of it, so dropping a record costs no copy of the queue.
  std::size_t head = 0;
  std::uint64_t appended = 0;  // bytes appended since the start
  // Every byte appended before this position has been handed to the sink or dropped.
  std::uint64_t written = 0;
  bool in_flight = false;  // the writer is in the sink
  // The writer waits for a first record with nothing pending; only then does an appender wake
  // it. Otherwise it lingers on its own and takes whatever piled up.
  bool idle = false;
  std::uint64_t flush_target = 0;  // write without lingering up to here
  // Set by the first drop and cleared when the writer takes the queue: while it is set every
  // record is dropped, so the drops form one gap right after what is pending.
  bool full = false;
  std::uint64_t unreported = 0;  // records dropped since the last report
  bool stopping = false;
  bool finished = false;  // the writer thread is done
};

namespace {

// Frees the front of the queue once nothing live is there or it is half the queue.
void Compact(std::string& pending, std::size_t& head) {
  if (head == pending.size()) {
    pending.clear();
    head = 0;
  } else if (head > pending.size() / 2) {
    pending.erase(0, head);
    head = 0;
  }
}

// The end of the first batch of at most BatchingWriter::kBatchBytes (at least one record)
// queued from `head` on.
std::size_t BatchEnd(const std::string& pending, std::size_t head) {
  if (pending.size() - head <= BatchingWriter::kBatchBytes)
    return pending.size();
  const std::size_t last = pending.rfind('\n', head + BatchingWriter::kBatchBytes - 1);
  if (last != std::string::npos && last >= head)
    return last + 1;
  const std::size_t first = pending.find('\n', head);
  return first == std::string::npos ? pending.size() : first + 1;
}

}  // namespace

BatchingWriter::BatchingWriter(std::string output, Sink sink, NoticeFormatter notice,
                               std::size_t max_pending_bytes, Overflow overflow)
    : state_(std::make_shared<State>(std::move(output), std::move(sink), std::move(notice),
                                     max_pending_bytes, overflow)),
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
    if (s.overflow == Overflow::kDropOldest) {
      DropOldest(s, records.size());
    } else if (s.full ||
               (!s.pending.empty() && s.pending.size() + records.size() > s.max_pending_bytes)) {
      s.full = true;
      const auto count =
          static_cast<std::uint64_t>(std::count(records.begin(), records.end(), '\n'));
      s.unreported += count;
      s.dropped_total.fetch_add(count, std::memory_order_relaxed);
      return false;
    }
    const bool small = s.Live() < kBatchBytes;
    s.pending.append(records);
    s.appended += records.size();
    // A busy writer comes back by itself after its linger: an appender wakes it only from its
    // idle wait or when a batch is worth writing at once, never for each record.
    wake = s.idle || (small && s.Live() >= kBatchBytes);
  }
  if (wake)
    s.work.notify_one();
  return true;
}

void BatchingWriter::DropOldest(State& s, std::size_t incoming) {
  std::uint64_t count = 0;
  // A record larger than the whole queue still gets in, alone.
  while (s.Live() > 0 && s.Live() + incoming > s.max_pending_bytes) {
    const std::size_t end = s.pending.find('\n', s.head);
    s.head = end == std::string::npos ? s.pending.size() : end + 1;
    ++count;
  }
  if (count == 0)
    return;
  s.unreported += count;
  s.dropped_total.fetch_add(count, std::memory_order_relaxed);
  Compact(s.pending, s.head);
  // A batch in the sink is older than what was dropped: its end moves `written` on.
  if (!s.in_flight) {
    s.written = s.appended - s.Live();
    s.progress.notify_all();
  }
}

bool BatchingWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.appended;
  if (s.written >= target)
    return true;
  s.flush_target = std::max(s.flush_target, target);
  s.work.notify_one();  // cuts the writer's linger short
  return s.progress.wait_until(lock, deadline, [&] { return s.written >= target; });
}

void BatchingWriter::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::string batch;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(s.mutex);
      if (s.Live() == 0 && !s.stopping) {
        s.idle = true;
        s.work.wait(lock, [&] { return s.Live() > 0 || s.stopping; });
        s.idle = false;
      }
      // Let records pile up (the wait does not hold the lock, so appenders never wait for it)
      // unless a flush, the stop or a large batch is waiting.
      s.work.wait_for(lock, kLinger, [&] {
        return s.stopping || s.flush_target > s.written || s.Live() >= kBatchBytes;
      });
      if (s.Live() == 0) {
        if (!s.stopping)
          continue;
        s.finished = true;
        s.progress.notify_all();
        return;
      }
      if (s.overflow == Overflow::kDropNewest) {
        batch.swap(s.pending);
      } else {
        const std::size_t end = BatchEnd(s.pending, s.head);
        batch.assign(s.pending, s.head, end - s.head);
        s.head = end;
        Compact(s.pending, s.head);
      }
      dropped = std::exchange(s.unreported, 0);
      s.full = false;
      s.in_flight = true;
    }
    if (dropped > 0) {
      std::string notice =
          s.notice(std::to_string(dropped) + " log records dropped for " + s.output);
      if (s.overflow == Overflow::kDropNewest)
        batch += notice;
      else
        batch.insert(0, notice);
    }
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
      s.in_flight = false;
      s.written = s.appended - s.Live();
    }
    s.progress.notify_all();
  }
}

}  // namespace tools::logging
