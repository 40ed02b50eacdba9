// The AMQP step of the run sequence.
#pragma once

#include "src/di/components.hpp"
#include "tools/core/task_group.hpp"
#include "tools/shutdown/coordinator.hpp"

namespace file_storage::cmd {

// Builds the consumer server (dialling the broker), serves it as a service task and registers
// its stop as hook 2 "RabbitMQServer": cancel the consumers, let running commands finish and
// reply, close the connection.
void StartMessageBroker(di::Components& components, tools::TaskGroup& service_tasks,
                        tools::shutdown::Coordinator& coordinator);

}  // namespace file_storage::cmd
