// The publisher of the log exchange "logstash" (topic, not durable): the broker side of log
// shipping. It retries failed publications with the backoff and logs nothing itself, so that
// shipping records never makes more records.
#pragma once

#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/publisher.hpp"

namespace tools::remote::logs_producer {

inline constexpr const char* kLogsExchange = "logstash";

class LogsPublisher {
 public:
  explicit LogsPublisher(std::unique_ptr<rabbitmq::Publisher> publisher)
      : publisher_(std::move(publisher)) {}

  Status Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                 const rabbitmq::Publishing& msg) {
    return publisher_->Publish(ctx, key, mandatory, immediate, msg);
  }
  bool Broken() const { return publisher_->Broken(); }
  bool Stopped() const { return publisher_->Stopped(); }
  Status Close() { return publisher_->Close(); }

 private:
  std::unique_ptr<rabbitmq::Publisher> publisher_;
};

// Declares the exchange on a channel of its own; on failure "tools logs_producer
// NewLogsPublisher LogsPublisher failed".
Result<std::unique_ptr<LogsPublisher>> NewLogsPublisher(rabbitmq::Connection& conn);

}  // namespace tools::remote::logs_producer
