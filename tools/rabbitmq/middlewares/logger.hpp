// One log line per delivery, written after the rest of the chain has run, so it can tell
// whether the delivery was acknowledged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/rabbitmq/delivery_context.hpp"
#include "tools/rabbitmq/logger.hpp"

namespace tools::rabbitmq::middlewares::logger {

struct LogParams {
  std::string ExchangeName;
  std::string RoutingKey;
  bool Acked = false;
};

ControllerFunc Middleware(std::shared_ptr<const Logger> logger,
                          std::function<std::string(const LogParams&)> formatter);

}  // namespace tools::rabbitmq::middlewares::logger
