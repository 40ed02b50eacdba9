// Hands formatted records to a writer thread that writes whatever has piled up with one call, so
// a busy service pays one write system call per batch instead of one per record. The queue is
// bounded and appending never waits for the sink: a stalled reader or broker costs records, not
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tools/core/error.hpp"

namespace tools::logging {

// Formats the record that reports dropped records, given its message
// "N log records dropped for <output>", into a whole line.
using NoticeFormatter = std::function<std::string(std::string_view message)>;

// What a full queue gives up.
enum class Overflow {
  // The records that come while it is full: what the sink gets is everything up to one gap (a
  // reader of a file sees the records before the gap as they were written).
  kDropNewest,
  // The oldest queued records, to make room: once a stalled sink moves again it gets the most
  // recent records (a log pipeline behind a broker that was down wants the present first).
  // Batches are then at most kBatchBytes (or one record), so what waits in the sink stays small.
  kDropOldest,
};

class BatchingWriter {
 public:
  // Receives whole records only (one or more), in the order they were appended.
  using Sink = std::function<Status(std::string_view records)>;

  // After the first record of a batch the writer sleeps this long to collect more (not when a
  // flush is waiting or a batch is already large): a record reaches its sink about this late.
  static constexpr std::chrono::milliseconds kLinger{2};
  // A batch this large is written without lingering.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // Once this much waits for the sink the queue is full: records are dropped (and counted)
  // until the sink takes the queue, so a stalled sink never holds up the threads that log.
  static constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
  // How long stopping waits for a sink that does not move.
  static constexpr std::chrono::seconds kStopTimeout{3};

  // `output` names the destination in the drop count (DroppedRecordsCounter) and in the record
  // that reports drops; `notice` formats that record.
  BatchingWriter(std::string output, Sink sink, NoticeFormatter notice,
                 std::size_t max_pending_bytes = kMaxPendingBytes,
                 Overflow overflow = Overflow::kDropNewest);
  BatchingWriter(const BatchingWriter&) = delete;
  BatchingWriter& operator=(const BatchingWriter&) = delete;
  // Writes what is still pending and stops the writer thread, waiting at most kStopTimeout for
  // the sink: a thread still stuck in its sink then is left to finish on its own (it keeps the
  // sink and the queue alive until then).
  ~BatchingWriter();

  // Queues whole records and returns true; returns false when the queue is full and the records
  // were dropped (kDropNewest; with kDropOldest older records make room and it returns true).
  // Drops are counted and reported by a record "N log records dropped for <output>" written
  // where the gap is, once the sink takes the records around it: right after the records queued
  // before the first drop (kDropNewest), right before the records that survived (kDropOldest).
  bool Append(std::string_view records);

  // Waits until everything appended before the call has been handed to the sink, or until
  // `deadline`; returns whether it all was.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  // kDropOldest: drops records from the front until `incoming` more bytes fit.
  static void DropOldest(State& s, std::size_t incoming);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tools::logging
