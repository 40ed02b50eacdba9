// The run sequence. Start-up steps run one after another in the calling task; each builds its
// components through the owner of the components, so construction failures surface at the step
// that first needs a component. A step is a function of its own called at its place in Serve:
//  - the schema migration (--migrate) right after the coordinator has its logger, with the run
//    context;
//  - the schema check and the jobs' first passes after the service tasks' group exists, with
//    the service context;
//  - then the servers and the registration: each starts its work with `service_tasks.Go`
//    (a failure ends the service context) and registers its stop hook with
//    `coordinator.Register({name, order, kStopHookTimeout, hook})`.
// A failed step is a fatal record: `log.Fatalf("cmd - Run <step> failed: %v", err)`.
#include <cstdio>
#include <cstdlib>

#include "src/cmd/background_tasks.hpp"
#include "src/cmd/commands.hpp"
#include "src/cmd/migrate.hpp"
#include "src/cmd/register_service.hpp"
#include "src/cmd/start_message_broker.hpp"
#include "src/cmd/start_server.hpp"
#include "src/di/components.hpp"
#include "tools/core/task_group.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/shutdown/coordinator.hpp"
#include "tools/tracing/trace_context.hpp"

namespace file_storage::cmd {
namespace {

// Serves until the stop sequence has run; returns once every service task has ended.
void Serve(di::Components& components, const RunFlags& flags, const RunLimits& limits) {
  tools::shutdown::Coordinator coordinator(tools::Context::Background());
  coordinator.CatchSignals();

  const tools::Context run_ctx = tools::tracing::StartSpan(coordinator.SignalContext(), "Run");
  const tools::logging::SystemLogger log =
      tools::logging::DefaultSystemLogger().Dup().WithContext(run_ctx);
  coordinator.SetLogger(log);

  // For a deployment that wants its start-up on the log exchange too, or has no discovery
  // service to register with.
  if (components.settings().log.broker_from_start)
    components.ShipLogs(kServiceName, 0);

  if (flags.migrate) {
    if (tools::Status st = ExecuteMigrations(components, false, ""); !st)
      log.Fatalf("cmd - Run executeMigrations failed: %v", st.error());
  }

  // The first failing service task ends the service context with its error as the cause;
  // nobody looks at the group's result. Every task ends with the service context (the HTTP
  // server's once its stop hook has shut it down), so leaving this function joins them promptly,
  // before the components they use are destroyed.
  tools::TaskGroup service_tasks(run_ctx);
  const tools::Context& service_ctx = service_tasks.context();

  if (tools::Status st = CheckDB(service_ctx, components, flags.force); !st)
    log.Fatalf("cmd - Run checkDB failed: %v", st.error());
  // Stopping the service while data is being copied ends the copy and the start-up.
  if (tools::Status st = StartMigrateToS3Tasks(service_ctx, components); !st)
    log.Fatalf("cmd - Run startMigrateToS3Tasks failed: %v", st.error());

  if (tools::Status st = SyncFileSystem(service_ctx, components); !st)
    log.Fatalf("cmd - Run syncFileSystem failed: %v", st.error());
  if (tools::Status st = StartBackgroundTasks(service_ctx, components, service_tasks); !st)
    log.Fatalf("cmd - Run startBackgroundTasks failed: %v", st.error());

  StartMessageBroker(components, service_tasks, coordinator);
  StartServer(components, service_tasks, coordinator);
  RegisterService(components, service_tasks, coordinator);

  if (tools::Status st = coordinator.Wait(service_ctx, limits.stop); !st)
    log.Fatalf("cmd - Run Wait failed: %v", st.error());
  if (coordinator.HookAbandoned()) {
    // The hook still runs on its own thread and may use any component: none may be destroyed.
    log.Flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace

int Run(const config::Settings& settings, const RunFlags& flags, const RunLimits& limits) {
  {
    di::Components components(settings);
    Serve(components, flags, limits);
  }
  tools::logging::DefaultSystemLogger().Info("service stopped, components torn down");
  return 0;
}

}  // namespace file_storage::cmd
