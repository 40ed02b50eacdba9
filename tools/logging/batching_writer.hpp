// Hands formatted records to a writer thread that writes whatever has piled up with one call, so
// a busy service pays one write system call per batch instead of one per record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/core/error.hpp"

namespace tools::logging {

class BatchingWriter {
 public:
  // Receives whole records only (one or more), in the order they were appended.
  using Sink = std::function<Status(std::string_view records)>;

  // After the first record of a batch the writer sleeps this long to collect more (not when a
  // flush is waiting or a batch is already large): a record reaches its sink about this late.
  static constexpr std::chrono::milliseconds kLinger{2};
  // A batch this large is written without lingering.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // Appending waits while this much is waiting for the sink: memory stays bounded and no
  // record is dropped when the sink is slow.
  static constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;

  explicit BatchingWriter(Sink sink);
  BatchingWriter(const BatchingWriter&) = delete;
  BatchingWriter& operator=(const BatchingWriter&) = delete;
  // Writes what is still pending, then stops the writer thread.
  ~BatchingWriter();

  // Queues whole records. A sink failure is reported on standard error as
  // "Failed to fire hook: <error>"; the records of that batch are lost like a failed write.
  void Append(std::string_view records);

  // Returns once everything appended before the call has been handed to the sink.
  void Flush();

 private:
  void Run();

  const Sink sink_;

  std::mutex mutex_;
  std::condition_variable work_;      // the writer waits for records or the stop
  std::condition_variable progress_;  // appenders wait for room, flushers for their records
  std::string pending_;
  std::uint64_t appended_ = 0;      // bytes appended since the start
  std::uint64_t written_ = 0;       // bytes handed to the sink since the start
  std::uint64_t flush_target_ = 0;  // write without lingering up to here
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace tools::logging
