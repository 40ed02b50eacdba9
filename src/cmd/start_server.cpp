/*
 * Runs the HTTP server as a service task and registers the hook that shuts it down. Both lambdas
 * share a reference to the server `components` owns, which must therefore outlive them.
 */
#include "src/cmd/start_server.hpp"

#include "src/cmd/commands.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

void StartServer(di::Components& components, tools::TaskGroup& service_tasks,
                 tools::shutdown::Coordinator& coordinator) {
  tools::http::Server& server = components.BuildHttpServer();
  service_tasks.Go([&server](const tools::Context& ctx) -> tools::Status {
    // Running requests see the stop at once through their contexts.
    server.SetBaseContext(ctx);
    auto& log = tools::logging::DefaultSystemLogger();
    log.InfofWithCtx(ctx, "HTTP server starting on %s", server.Addr());
    // ListenAndServe takes no context, so the service context has to be set on the server
    // beforehand. An OK status is turned into "http: Server closed" below, so this task never ends
    // with Ok, even after an orderly stop.
    tools::Status served = server.ListenAndServe();
    // Serving only ends with a failure: the listener's, or "server closed" after a shutdown.
    tools::Error err = served.ok() ? tools::Error("http: Server closed") : served.error();
    log.ErrorfWithCtx(ctx, "cmd - startServer ListenAndServe failed: %v", err);
    return tools::Wrap(err, "cmd - startServer ListenAndServe failed");
  });
  coordinator.Register({"HTTPServer", 1, kStopHookTimeout, [&server](const tools::Context& ctx) {
                          // This context is the hook's own, not the service context given to the
                          // task.
                          if (tools::Status st = server.Shutdown(ctx); !st) {
                            tools::logging::DefaultSystemLogger().ErrorfWithCtx(
                                ctx, "cmd - startServer Shutdown failed: %v", st.error());
                          }
                        }});
}

}  // namespace file_storage::cmd
