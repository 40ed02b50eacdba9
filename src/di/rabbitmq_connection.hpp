// The broker connection of the service: dialled once at wiring time, then kept alive by its
// watcher with a factory that dials the same broker again.
#pragma once

#include <memory>

#include "src/config/config.hpp"
#include "tools/rabbitmq/amqp_connection.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace file_storage::di {

// What every dial of the service's broker uses: heartbeat 10 s, the settings' account and
// virtual host ("/" when empty).
tools::rabbitmq::DialSettings RabbitmqDialSettings(const config::RabbitMqSettings& s);

// "di - provideRabbitmqConnection connFactory failed" when the first dial fails.
tools::Result<std::unique_ptr<tools::rabbitmq::Connection>> ProvideRabbitmqConnection(
    const config::RabbitMqSettings& s);

}  // namespace file_storage::di
