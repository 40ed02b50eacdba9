// The incoming-request log: one line per request through the given logger, built by a
// formatter from the request's LogParams, optionally with the captured response body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/http/exchange.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::http::middleware {

struct LogParams {
  const tools::http::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  // The path as requested, with "?" and the raw query when there is one.
  std::string Path;
  // Errors recorded during handling, "Error #01: text\n" each.
  std::string ErrorMessage;
  std::uint64_t BodySize = 0;
  const std::map<std::string, std::any, std::less<>>* Keys = nullptr;
  std::string ResponseBody;
};

using LogFormatter = std::function<std::string(const LogParams&)>;

struct LoggerConfig {
  tools::logging::SystemLogger Logger;
  // Absent: the default rendering of the whole LogParams record.
  LogFormatter Formatter;
  // Requests for exactly these paths are not logged.
  std::vector<std::string> SkipPaths;
  // Capture response bodies into LogParams::ResponseBody.
  bool WithResponse = false;
};

// The default rendering of a LogParams record.
std::string DefaultLogFormat(const LogParams& params);

// "Error #%02d: %s\n" per recorded error, plus "     Meta: %v\n" when it carries metadata.
std::string FormatRecordedErrors(const std::vector<RecordedError>& errors);

HandlerFunc SystemLog(LoggerConfig config);

}  // namespace tools::http::middleware
