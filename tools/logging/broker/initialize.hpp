// The system logger with its third output: InitializeSystemLogger installs the file, standard
// output and broker outputs with the instance number, and hands back the shipping it started,
// which must end before the broker connection it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/core/error.hpp"
#include "tools/logging/broker/rabbitmq_hook.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/remote/logs_producer/logs_publisher.hpp"

namespace tools::logging::broker {

// The routing key of the records of `service`: "logstash.<service>.system".
std::string SystemLogsKey(const std::string& service);

// Log shipping while it lives. Its end takes the broker output out of DefaultSystemLogger (the
// file and standard output stay), lets it publish what it holds for at most
// SystemLogger::kFlushTimeout, then stops it and its publisher: after that nothing uses the
// connection.
class LogShipping {
 public:
  LogShipping(std::shared_ptr<remote::logs_producer::LogsPublisher> publisher,
              std::shared_ptr<RabbitmqHook> hook)
      : publisher_(std::move(publisher)), hook_(std::move(hook)) {}
  LogShipping(const LogShipping&) = delete;
  LogShipping& operator=(const LogShipping&) = delete;
  ~LogShipping();

 private:
  std::shared_ptr<remote::logs_producer::LogsPublisher> publisher_;
  std::shared_ptr<RabbitmqHook> hook_;
};

// Installs in DefaultSystemLogger, with `instance_id` as "instanceID" and `threshold`: the
// rotating file output on `path`, the standard-output output and the broker output publishing
// to the exchange "logstash" with SystemLogsKey(service), its queue bounded by `queue_bytes`.
// Fails with the publisher's error when the exchange cannot be declared (the logger is then
// left as it was); the caller ends the process with "Fail to initialize logPublisher, error: %s".
Result<std::unique_ptr<LogShipping>> InitializeSystemLogger(
    const std::string& path, const std::string& service, std::uint32_t threshold,
    rabbitmq::Connection& conn, std::uint64_t instance_id,
    std::size_t queue_bytes = BatchingWriter::kMaxPendingBytes);

}  // namespace tools::logging::broker
