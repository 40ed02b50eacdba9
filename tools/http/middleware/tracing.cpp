#include "tools/http/middleware/tracing.hpp"

#include "tools/tracing/trace_context.hpp"

namespace tools::http::middleware {

HandlerFunc Tracing() {
  return [](Exchange& ex) {
    Request& request = ex.request();
    tools::Context ctx = tools::tracing::Extract(
        request.context(), [&](std::string_view name) { return request.Header().Get(name); });
    // Spans are named after the route pattern so that names stay few.
    std::string name =
        ex.FullPath().empty() ? "HTTP " + request.Method() + " route not found" : ex.FullPath();
    ctx = tools::tracing::StartSpan(ctx, name);
    request.SetContext(ctx);
    ex.Next();
  };
}

}  // namespace tools::http::middleware
