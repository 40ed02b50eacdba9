// Consumer-side tracing: each delivery runs under a consumer span named after its routing key,
// continuing the sender's trace from the "traceparent" header (or starting a trace of its own).
#pragma once

#include <string>

#include "tools/rabbitmq/delivery_context.hpp"

namespace tools::rabbitmq::middlewares::otel {

ControllerFunc Middleware(std::string service_name);

}  // namespace tools::rabbitmq::middlewares::otel
