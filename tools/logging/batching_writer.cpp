#include "tools/logging/batching_writer.hpp"

#include <unistd.h>

#include <algorithm>

#include "tools/logging/hooks.hpp"

namespace tools::logging {

BatchingWriter::BatchingWriter(Sink sink) : sink_(std::move(sink)), thread_([this] { Run(); }) {}

BatchingWriter::~BatchingWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void BatchingWriter::Append(std::string_view records) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes; });
    const std::size_t before = pending_.size();
    pending_.append(records);
    appended_ += records.size();
    // The writer waits only while nothing is pending.
    wake = before == 0;
  }
  if (wake)
    work_.notify_one();
}

void BatchingWriter::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = appended_;
  if (written_ >= target)
    return;
  flush_target_ = std::max(flush_target_, target);
  progress_.wait(lock, [&] { return written_ >= target; });
}

void BatchingWriter::Run() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      if (pending_.empty())
        return;  // stopping with nothing left
      if (!stopping_ && flush_target_ <= written_ && pending_.size() < kBatchBytes) {
        // Let records pile up without holding the lock, so appenders never wait for it.
        lock.unlock();
        std::this_thread::sleep_for(kLinger);
        lock.lock();
      }
      batch.swap(pending_);
    }
    progress_.notify_all();  // room for appenders waiting on a full queue
    Status st = sink_(batch);
    if (!st.ok()) {
      std::string line = "Failed to fire hook: " + st.error().Text() + "\n";
      (void)WriteWhole(STDERR_FILENO, line);
    }
    const std::uint64_t done = batch.size();
    batch.clear();
    if (batch.capacity() > kBatchBytes)
      batch.shrink_to_fit();  // a burst does not pin its peak for the life of the process
    {
      std::lock_guard lock(mutex_);
      written_ += done;
    }
    progress_.notify_all();
  }
}

}  // namespace tools::logging
