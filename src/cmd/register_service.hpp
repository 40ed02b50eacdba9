// The registration step of the run sequence.
#pragma once

#include <cstdint>

#include "src/config/config.hpp"
#include "src/di/components.hpp"
#include "tools/core/task_group.hpp"
#include "tools/shutdown/coordinator.hpp"

namespace file_storage::cmd {

// Registers with the discovery service as a service task (retrying until registered or until
// the service context ends); once registered, records the instance number in `DiscoveryID`
// and in every later log record, which from then on also goes to the broker's log exchange.
// Registers the deregistration as stop hook 3 "serviceRegistry".
void RegisterService(di::Components& components, tools::TaskGroup& service_tasks,
                     tools::shutdown::Coordinator& coordinator);

}  // namespace file_storage::cmd
