// The broker output of the system logger: every record, byte for byte the line of the log file,
// becomes one message on the log exchange with the output's routing key. Records are queued
// (bounded) and published in order by a thread of the output's own, so a logging call never
// waits for the broker: while the broker is unreachable the queue keeps the most recent records
// (the oldest make room, counted), and once publications go through again the count is
// reported by one record. The records are in the file and on standard output anyway.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/batching_writer.hpp"
#include "tools/logging/record.hpp"
#include "tools/remote/logs_producer/logs_publisher.hpp"

namespace tools::logging::broker {

// A context whose records are not shipped (they still reach the file and standard output).
// Only this marks it: a value stored under the same key text by other code does not count.
Context WithLogsDisabled(const Context& ctx, std::any value = {});
bool LogsDisabled(const Context& ctx);

class RabbitmqHook : public Output {
 public:
  // `max_pending_bytes` bounds the queue; `notice` formats the report of dropped records. The
  // output is named by `key` in drop counts and reports.
  RabbitmqHook(std::shared_ptr<remote::logs_producer::LogsPublisher> publisher, std::string key,
               NoticeFormatter notice,
               std::size_t max_pending_bytes = BatchingWriter::kMaxPendingBytes);
  // Publishes what is queued while the broker takes it (a publication that would wait for the
  // broker gives up at once) and stops the thread, waiting at most BatchingWriter::kStopTimeout.
  ~RabbitmqHook() override;

  // Queues the record unless its context carries LogsDisabled; fails only when the record
  // cannot be formatted ("logs RabbitmqHook Fire Format failed").
  Status Fire(Record& record) override;
  bool Flush(std::chrono::steady_clock::time_point deadline) override {
    return writer_.Flush(deadline);
  }

 private:
  // Ends the publications that wait for the broker.
  ContextWithCancel stop_;
  BatchingWriter writer_;
};

std::shared_ptr<RabbitmqHook> NewRabbitmqHook(
    std::shared_ptr<remote::logs_producer::LogsPublisher> publisher, std::string key,
    NoticeFormatter notice, std::size_t max_pending_bytes = BatchingWriter::kMaxPendingBytes);

}  // namespace tools::logging::broker
