#include "tools/rabbitmq/middlewares/otel.hpp"

#include "tools/rabbitmq/headers_carrier.hpp"
#include "tools/tracing/trace_context.hpp"

namespace tools::rabbitmq::middlewares::otel {

ControllerFunc Middleware(std::string service_name) {
  // Spans are not exported, so the service name has no record to go to yet.
  (void)service_name;
  return [](DeliveryContext& dc) {
    const Context previous = dc.ctx();
    Table headers = dc.delivery().Headers;
    HeadersCarrier carrier(headers);
    const Context remote =
        tracing::Extract(previous, [&](std::string_view name) { return carrier.Get(name); });
    const std::string& key = dc.delivery().RoutingKey;
    // Without a sender's trace, a command is a trace of its own, not a part of the process's.
    const bool continued = tracing::ParseTraceparent(carrier.Get("traceparent")).has_value();
    dc.SetContext(continued ? tracing::StartSpan(remote, key)
                            : tracing::StartRootSpan(remote, key));
    dc.Next();
    dc.SetContext(previous);
  };
}

}  // namespace tools::rabbitmq::middlewares::otel
