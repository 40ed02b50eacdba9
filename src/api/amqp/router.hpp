// The consumer routes of the storage message API: one queue bound to the service's exchange,
// every command traced and logged, then handled by its routing key.
#pragma once

#include <memory>

#include "src/api/amqp/storage/handler.hpp"
#include "src/config/config.hpp"
#include "tools/rabbitmq/router.hpp"

namespace file_storage::api::amqp {

std::unique_ptr<tools::rabbitmq::Router> NewRouter(const storage::Handler& handler,
                                                   const config::RabbitMqSettings& settings);

}  // namespace file_storage::api::amqp
