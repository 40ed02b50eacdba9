// The service's incoming-request log line.
#pragma once

#include <string>

#include "tools/http/middleware/request_log.hpp"

namespace file_storage::api::http {

// "incoming request | StatusCode=%d | Method=%s | Path=%s", then " | Error=%s" and
// " | ResponseBody=%s" when those are not empty.
std::string formatter(const tools::http::middleware::LogParams& params);

}  // namespace file_storage::api::http
