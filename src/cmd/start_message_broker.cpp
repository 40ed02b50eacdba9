/*
 * Runs the AMQP consumer as a service task paired with a stop hook. Both lambdas hold a reference
 * to the one server that `components` owns, so `components` must outlive the task and the hook.
 */
#include "src/cmd/start_message_broker.hpp"

#include "src/cmd/commands.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

void StartMessageBroker(di::Components& components, tools::TaskGroup& service_tasks,
                        tools::shutdown::Coordinator& coordinator) {
  tools::rabbitmq::Server& server = components.BuildMessageBroker();
  service_tasks.Go([&server](const tools::Context& ctx) -> tools::Status {
    // A failure is logged here and also returned wrapped, so the task itself ends with it.
    if (tools::Status st = server.ListenAndServe(ctx); !st) {
      tools::logging::DefaultSystemLogger().ErrorfWithCtx(
          ctx, "cmd - startMessageBroker ListenAndServe failed: %v", st.error());
      return tools::Wrap(st.error(), "cmd - startMessageBroker ListenAndServe failed");
    }
    return tools::Ok();
  });
  // The hook returns nothing, so a failed stop can only be logged.
  coordinator.Register(
      {"RabbitMQServer", 2, kStopHookTimeout, [&server](const tools::Context& ctx) {
         if (tools::Status st = server.Shutdown(ctx); !st)
           tools::logging::DefaultSystemLogger().LogWithCtx(
               tools::logging::Level::kError, ctx, "cmd - startMessageBroker Shutdown failed");
       }});
}

}  // namespace file_storage::cmd
