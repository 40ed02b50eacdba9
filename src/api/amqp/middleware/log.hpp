// The log line of every command: "amqp api | ExchangeName=... | RoutingKey=... | Acked=...",
// written through the system logger once the command has been answered.
#pragma once

#include "tools/rabbitmq/delivery_context.hpp"

namespace file_storage::api::amqp::middleware {

tools::rabbitmq::ControllerFunc Log();

}  // namespace file_storage::api::amqp::middleware
