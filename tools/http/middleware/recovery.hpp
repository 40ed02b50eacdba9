// Recovery: runs the rest of the chain and turns a failure that escapes a handler (an
// exception) into a report and an answer, so the server keeps serving.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/http/exchange.hpp"

namespace tools::http::middleware {

// Answers the request after a failure; `failure` is its text.
using RecoveryFunc = std::function<void(Exchange&, const std::string& failure)>;
// Receives the report of a failure (its text and where it was caught).
using ReportSink = std::function<void(std::string_view report)>;

// A failure caused by a broken client connection is only recorded on the request and stops the
// chain; any other is reported to `report` and answered by `recover`.
HandlerFunc CustomRecoveryWithWriter(ReportSink report, RecoveryFunc recover);

}  // namespace tools::http::middleware
