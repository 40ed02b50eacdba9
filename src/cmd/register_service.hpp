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
// and in every later log record. Registers the deregistration as stop hook 3
// "serviceRegistry".
void RegisterService(di::Components& components, tools::TaskGroup& service_tasks,
                     tools::shutdown::Coordinator& coordinator);

// Sets the system logger up again with the registered instance number, so that every later
// record carries it as "instanceID".
void InitializeRegisteredSystemLogger(const config::Settings& settings, std::uint64_t instance_id);

}  // namespace file_storage::cmd
