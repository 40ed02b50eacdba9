#include "tools/logging/broker/rabbitmq_hook.hpp"

#include <algorithm>

#include "tools/logging/dropped_records.hpp"

namespace tools::logging::broker {
namespace {

using remote::logs_producer::LogsPublisher;

const std::string kLogsDisableKey = "log.context.logs.disable";

// The value type private to this file is what makes the key ours.
struct LogsDisableValue {
  std::any value;
};

// Publishes the records one message each, in order. A publication fails only once it can never
// succeed: the publisher stopped following the connection (closed at the stop) or the output is
// stopping. Those records and the rest of the batch are then dropped and counted.
Status Ship(LogsPublisher& publisher, const std::string& key, const Context& ctx,
            std::string_view records) {
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::size_t length = end == std::string_view::npos ? records.size() : end + 1;
    rabbitmq::Publishing msg;
    msg.Body.assign(records.substr(0, length));
    if (Status st = publisher.Publish(ctx, key, false, false, msg); !st) {
      if (!publisher.Stopped() && !ctx.Done())
        return Wrap(st.error(), "logs RabbitmqHook Fire Publish failed");
      DroppedRecordsCounter(key).fetch_add(
          static_cast<std::uint64_t>(std::count(records.begin(), records.end(), '\n')),
          std::memory_order_relaxed);
      return Ok();
    }
    records.remove_prefix(length);
  }
  return Ok();
}

}  // namespace

Context WithLogsDisabled(const Context& ctx, std::any value) {
  return ctx.WithValue(kLogsDisableKey, LogsDisableValue{std::move(value)});
}

bool LogsDisabled(const Context& ctx) {
  return ctx.Value<LogsDisableValue>(kLogsDisableKey) != nullptr;
}

RabbitmqHook::RabbitmqHook(std::shared_ptr<LogsPublisher> publisher, std::string key,
                           NoticeFormatter notice, std::size_t max_pending_bytes)
    : stop_(WithCancel(Context())),
      // The thread may outlive the output (a publication stuck in a dead connection): the sink
      // holds what it uses. Its publications carry LogsDisabled, so nothing logged on their
      // behalf comes back here.
      writer_(
          key,
          [publisher = std::move(publisher), key, ctx = WithLogsDisabled(stop_.ctx)](
              std::string_view records) { return Ship(*publisher, key, ctx, records); },
          std::move(notice), max_pending_bytes, Overflow::kDropOldest) {}

RabbitmqHook::~RabbitmqHook() {
  stop_.cancel();
}

Status RabbitmqHook::Fire(Record& record) {
  if (record.context() != nullptr && LogsDisabled(*record.context()))
    return Ok();
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return Wrap(line.error(), "logs RabbitmqHook Fire Format failed");
  writer_.Append(*line);
  return Ok();
}

std::shared_ptr<RabbitmqHook> NewRabbitmqHook(std::shared_ptr<LogsPublisher> publisher,
                                              std::string key, NoticeFormatter notice,
                                              std::size_t max_pending_bytes) {
  return std::make_shared<RabbitmqHook>(std::move(publisher), std::move(key), std::move(notice),
                                        max_pending_bytes);
}

}  // namespace tools::logging::broker
