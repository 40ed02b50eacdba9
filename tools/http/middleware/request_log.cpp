/*
 * Times the rest of the chain for one request and writes one line about it when the chain returns.
 * SystemLog may put a BodyWriter in front of the response during the call, then fills a LogParams
 * from the finished exchange and hands it to the formatter. The configuration is shared and
 * constant, while what is gathered for a request lives in the handler's frame.
 */
#include "tools/http/middleware/request_log.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tools/core/duration.hpp"
#include "tools/core/format.hpp"
#include "tools/http/middleware/body_writer.hpp"

namespace tools::http::middleware {

std::string FormatRecordedErrors(const std::vector<RecordedError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char number[32];
    // Numbers start at 1 and are padded to two digits: index 0 gives "01", index 99 gives "100".
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    out += tools::Format("Error #%s: %s\n", number, errors[i].error.Text());
    if (errors[i].meta)
      out += tools::Format("     Meta: %v\n", *errors[i].meta);
  }
  return out;
}

// An absent Request prints as empty text and absent Keys as 0; of Keys only the count is printed.
std::string DefaultLogFormat(const LogParams& p) {
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.TimeStamp.time_since_epoch());
  return tools::Format(
      "{Request:%s %s TimeStamp:%d StatusCode:%d Latency:%v ClientIP:%s Method:%s Path:%s "
      "ErrorMessage:%s BodySize:%d Keys:%d ResponseBody:%s}",
      p.Request != nullptr ? p.Request->Method() : "",
      p.Request != nullptr ? p.Request->Target() : "",
      static_cast<std::int64_t>(since_epoch.count()), p.StatusCode, p.Latency, p.ClientIP, p.Method,
      p.Path, p.ErrorMessage, p.BodySize, p.Keys != nullptr ? p.Keys->size() : 0, p.ResponseBody);
}

HandlerFunc SystemLog(LoggerConfig config) {
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));
  return [cfg](Exchange& ex) {
    // The request's path does not change while it is served: a skipped one costs nothing more.
    const std::string& path = ex.request().Path();
    if (std::find(cfg->SkipPaths.begin(), cfg->SkipPaths.end(), path) != cfg->SkipPaths.end()) {
      ex.Next();
      return;
    }
    auto start = std::chrono::steady_clock::now();
    const std::string_view raw_query = ex.request().RawQuery();

    std::string captured;
    std::optional<BodyWriter> capture;
    ResponseWriter& capture_target = ex.writer();
    if (cfg->WithResponse) {
      capture.emplace(capture_target, captured);
      ex.SetWriter(*capture);
    }

    ex.Next();
    if (capture) {
      // The capture buffer lives in this frame; later steps must not write through it.
      ex.SetWriter(capture_target);
    }

    LogParams params;
    params.Request = &ex.request();
    params.Keys = &ex.keys();
    // Taken after the chain returned, so it marks the end of handling; the latency uses the steady
    // clock, which wall-clock changes do not affect.
    params.TimeStamp = std::chrono::system_clock::now();
    params.Latency = std::chrono::steady_clock::now() - start;
    params.ClientIP = ex.ClientIP();
    params.Method = ex.request().Method();
    params.StatusCode = ex.writer().StatusCode();
    params.ErrorMessage = FormatRecordedErrors(ex.errors());
    // Comes from the writer itself and can exceed the captured text, which lacks what went through
    // WriteString or the Send calls.
    params.BodySize = ex.writer().Size();
    if (cfg->WithResponse)
      params.ResponseBody = captured;
    params.Path = path;
    // Path "/a" with query "b=1" becomes "/a?b=1"; an empty query adds no "?".
    if (!raw_query.empty()) {
      params.Path += '?';
      params.Path += raw_query;
    }

    std::string line = cfg->Formatter ? cfg->Formatter(params) : DefaultLogFormat(params);
    // A recorded error raises the line to error level, whatever the status code.
    if (!params.ErrorMessage.empty())
      cfg->Logger.ErrorlnWithCtx(ex.context(), line);
    else
      cfg->Logger.InfolnWithCtx(ex.context(), line);
  };
}

}  // namespace tools::http::middleware
