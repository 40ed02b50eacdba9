// The HTTP step of the run sequence.
#pragma once

#include "src/di/components.hpp"
#include "tools/core/task_group.hpp"
#include "tools/shutdown/coordinator.hpp"

namespace file_storage::cmd {

// Builds the HTTP server, serves it as a service task whose requests run under the service
// context, and registers its graceful shutdown as stop hook 1 "HTTPServer".
void StartServer(di::Components& components, tools::TaskGroup& service_tasks,
                 tools::shutdown::Coordinator& coordinator);

}  // namespace file_storage::cmd
