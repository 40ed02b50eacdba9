/*
 * Builds the middleware that logs a handled message, by giving the shared logger middleware a
 * system logger adapter and a function that formats the line.
 */
#include "src/api/amqp/middleware/log.hpp"

#include "tools/core/format.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/rabbitmq/middlewares/logger.hpp"

namespace file_storage::api::amqp::middleware {

tools::rabbitmq::ControllerFunc Log() {
  namespace logger = tools::rabbitmq::middlewares::logger;
  return logger::Middleware(
      std::make_shared<tools::rabbitmq::SystemLoggerAdapter>(tools::logging::DefaultSystemLogger()),
      [](const logger::LogParams& p) {
        // The arguments must stay in the order of the placeholders: exchange, routing key, then
        // the acknowledged flag for %t.
        return tools::Format("amqp api | ExchangeName=%s | RoutingKey=%s | Acked=%t ",
                             p.ExchangeName, p.RoutingKey, p.Acked);
      });
}

}  // namespace file_storage::api::amqp::middleware
