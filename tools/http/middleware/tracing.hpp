// Server-side tracing: continues the W3C trace context of the request headers, starts a server
// span for the request and puts it into the request context for every later step. Spans are
// not exported, so the span only carries identifiers.
#pragma once

#include "tools/http/exchange.hpp"

namespace tools::http::middleware {

HandlerFunc Tracing();

}  // namespace tools::http::middleware
