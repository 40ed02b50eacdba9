/*
 * Builds the log publisher: it describes a topic exchange, opens a retrying publisher for it on
 * the given connection, and moves that publisher into the returned wrapper, which becomes its
 * owner.
 */
#include "tools/remote/logs_producer/logs_publisher.hpp"

namespace tools::remote::logs_producer {

Result<std::unique_ptr<LogsPublisher>> NewLogsPublisher(rabbitmq::Connection& conn) {
  rabbitmq::ExchangeParams exchange;
  exchange.Name = kLogsExchange;
  exchange.Kind = "topic";
  auto publisher = rabbitmq::Publisher::New(
      conn, exchange,
      {rabbitmq::PublisherWithRetries(), rabbitmq::PublisherWithLogger(nullptr, nullptr)});
  if (!publisher)
    return Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed");
  return std::make_unique<LogsPublisher>(std::move(*publisher));
}

}  // namespace tools::remote::logs_producer
