/*
 * Logs a delivery once the rest of the chain has returned.
 */
#include "tools/rabbitmq/middlewares/logger.hpp"

namespace tools::rabbitmq::middlewares::logger {

ControllerFunc Middleware(std::shared_ptr<const Logger> logger,
                          std::function<std::string(const LogParams&)> formatter) {
  return [logger = std::move(logger), formatter = std::move(formatter)](DeliveryContext& dc) {
    dc.Next();
    // Read after Next, because a later handler may acknowledge the delivery only during that call.
    const LogParams params{dc.delivery().Exchange, dc.delivery().RoutingKey, dc.Acked()};
    logger->InfolnWithCtx(dc.ctx(), formatter(params));
  };
}

}  // namespace tools::rabbitmq::middlewares::logger
