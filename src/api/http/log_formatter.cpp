/*
 * Builds one request's log line from a fixed start plus optional parts.
 */
#include "src/api/http/log_formatter.hpp"

#include "tools/core/format.hpp"

namespace file_storage::api::http {

std::string formatter(const tools::http::middleware::LogParams& params) {
  std::string line = tools::Format("incoming request | StatusCode=%d | Method=%s | Path=%s",
                                   params.StatusCode, params.Method, params.Path);
  // The two tests are independent: a line may end with either part, both or neither, the error
  // always first.
  if (!params.ErrorMessage.empty())
    line += tools::Format(" | Error=%s", params.ErrorMessage);
  if (!params.ResponseBody.empty())
    line += tools::Format(" | ResponseBody=%s", params.ResponseBody);
  return line;
}

}  // namespace file_storage::api::http
