#include "src/cmd/register_service.hpp"

#include "src/cmd/commands.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

void RegisterService(di::Components& components, tools::TaskGroup& service_tasks,
                     tools::shutdown::Coordinator& coordinator) {
  tools::remote::DiscoveryService& registry = components.BuildServiceRegistry();
  const config::Settings& settings = components.settings();
  service_tasks.Go([&registry, &settings, &components](const tools::Context& ctx) -> tools::Status {
    auto id = registry.Register(ctx, {.Address = settings.discovery.url, .RoleModel = {}});
    if (!id)
      return tools::Wrap(id.error(), "cmd - registerService Register failed");
    settings.DiscoveryID.store(*id);
    // From now on every record carries the instance number and goes to the broker as well; the
    // success record comes after the switch, so that nothing logged after it still carries 0.
    components.ShipLogs(kServiceName, *id);
    tools::logging::DefaultSystemLogger().InfofWithCtx(ctx, "service registry success");
    return tools::Ok();
  });
  coordinator.Register(
      {"serviceRegistry", 3, kStopHookTimeout, [&registry, &settings](const tools::Context& ctx) {
         (void)registry.Deregister(ctx, settings.discovery.url, settings.DiscoveryID.load());
       }});
}

}  // namespace file_storage::cmd
