#include "tools/http/middleware/tracing.hpp"

#include "tools/tracing/trace_context.hpp"

namespace tools::http::middleware {

HandlerFunc Tracing() {
  return [](Exchange& ex) {
    Request& request = ex.request();
    tools::Context ctx = tools::tracing::Extract(
        request.context(), [&](std::string_view name) { return request.Header().Get(name); });
    // Spans are named after the route pattern so that names stay few.
    const std::string not_found =
        ex.FullPath().empty() ? "HTTP " + request.Method() + " route not found" : std::string();
    const std::string_view name = ex.FullPath().empty() ? not_found : ex.FullPath();
    // A request without trace headers starts a trace of its own: as a child of the server's
    // context it would share the trace of the whole process with every other such request.
    // The server's context stays the parent for cancellation either way.
    const tools::tracing::SpanContext* caller = tools::tracing::SpanFromContext(ctx);
    ctx = caller != nullptr && caller->remote ? tools::tracing::StartSpan(ctx, name)
                                              : tools::tracing::StartRootSpan(ctx, name);
    request.SetContext(ctx);
    ex.Next();
  };
}

}  // namespace tools::http::middleware
