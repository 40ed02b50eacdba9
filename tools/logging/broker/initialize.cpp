/*
 * Starts and stops broker shipping for the system logger. InitializeSystemLogger makes the
 * publisher, then the hook on top of it, and gives both to LogShipping, whose destructor takes
 * them down in the reverse order.
 */
#include "tools/logging/broker/initialize.hpp"

#include "tools/core/format.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::logging::broker {

std::string SystemLogsKey(const std::string& service) {
  return Format("logstash.%s.system", service);
}

LogShipping::~LogShipping() {
  // Taken out first, so that new records stop coming while the flush below waits for the queue.
  DefaultSystemLogger().logger().RemoveOutput(hook_.get());
  hook_->Flush(std::chrono::steady_clock::now() + SystemLogger::kFlushTimeout);
  // A record being fired may still hold the output: it then stops in that thread, but the
  // publisher no longer follows the connection.
  hook_.reset();
  (void)publisher_->Close();
  publisher_.reset();
}

Result<std::unique_ptr<LogShipping>> InitializeSystemLogger(
    const std::string& path, const std::string& service, std::uint32_t threshold,
    rabbitmq::Connection& conn, std::uint64_t instance_id, std::size_t queue_bytes) {
  auto created = remote::logs_producer::NewLogsPublisher(conn);
  if (!created)
    return created.error();
  std::shared_ptr<remote::logs_producer::LogsPublisher> publisher = std::move(*created);
  std::shared_ptr<RabbitmqHook> hook;
  // The callback fills `hook` by reference, so it must run before this call returns: `hook` is
  // moved out right after.
  InstallSystemLogger(path, service, threshold, instance_id, [&](const NoticeFormatter& notice) {
    hook = NewRabbitmqHook(publisher, SystemLogsKey(service), notice, queue_bytes);
    return std::vector<std::shared_ptr<Output>>{hook};
  });
  return std::make_unique<LogShipping>(std::move(publisher), std::move(hook));
}

}  // namespace tools::logging::broker
