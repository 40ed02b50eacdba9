// Publishes messages to one exchange over its own channel on the shared connection: declares
// the exchange when created and after every reconnection, retries failed publications when
// asked to, counts failures in a row and can carry the caller's trace context in the headers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/logger.hpp"
#include "tools/rabbitmq/types.hpp"

namespace tools::rabbitmq {

struct PublisherOptions {
  bool retry_publish = false;
  bool trace_injection = false;
  std::chrono::nanoseconds max_timeout = std::chrono::seconds(15);
  LoggerConfig logger_cfg{DefaultLogger(), nullptr};
};
using PublisherOption = std::function<void(PublisherOptions&)>;

// Failed publications are retried with the backoff until they succeed, the publishing
// context ends or the publisher stops following the connection.
PublisherOption PublisherWithRetries();
// The logger and the per-message line's formatter (each may be empty).
PublisherOption PublisherWithLogger(std::shared_ptr<const Logger> logger,
                                    std::function<std::string(const LogParams&)> formatter);
// Writes the publishing context's trace ("traceparent", "tracestate", "baggage") into the
// message headers.
PublisherOption PublisherWithTraceInjection();

class Publisher {
 public:
  // Opens the channel and declares the exchange; on failure "tools rabbitmq NewPublisher
  // prepareChannelAndTransport failed".
  static Result<std::unique_ptr<Publisher>> New(Connection& conn, ExchangeParams exchange,
                                                const std::vector<PublisherOption>& options = {});
  // Stops the watcher.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Safe for concurrent calls.
  Status Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& msg);
  // More than ten failures in a row.
  bool Broken() const { return consecutive_errors_.load() > 10; }
  // The publisher no longer follows the connection (closed, lost for good, or Close called):
  // publications fail without retries from now on.
  bool Stopped() const { return conn_closed_.load(); }
  // Stops following the connection and closes the channel.
  Status Close();

 private:
  Publisher(Connection& conn, ExchangeParams exchange, PublisherOptions options);
  Status PrepareChannel();
  std::shared_ptr<EventQueue> Subscribe();
  void Watch(std::shared_ptr<EventQueue> events);
  std::shared_ptr<Channel> CurrentChannel() const;

  Connection& conn_;
  ExchangeParams exchange_;
  PublisherOptions options_;
  mutable std::mutex ch_mu_;
  std::shared_ptr<Channel> ch_;
  std::atomic<std::uint32_t> consecutive_errors_{0};
  // Set once the watcher has stopped: failures are then not retried.
  std::atomic<bool> conn_closed_{false};
  ContextWithCancel close_;
  std::jthread watcher_;
};

}  // namespace tools::rabbitmq
