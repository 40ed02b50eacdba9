// One request/response exchange as it travels through the middleware chain: the request, the
// response writer, route parameters, a per-request key/value store, recorded errors, and the
// chain position (Next / Abort).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/http/request.hpp"
#include "tools/http/response_writer.hpp"

namespace tools::http {

class Exchange;

// A handler or middleware. A middleware calls ex.Next() to run the rest of the chain and may
// continue afterwards; a handler that answers may call ex.Abort() to stop the chain.
using HandlerFunc = std::function<void(Exchange&)>;
using HandlersChain = std::vector<HandlerFunc>;

// A route parameter: name without the leading ":" or "*", value unescaped.
struct Param {
  std::string name;
  std::string value;
};
using Params = std::vector<Param>;

// An error recorded on the request during handling (for example a failed response write).
struct RecordedError {
  tools::Error error;
  std::optional<std::string> meta;
};

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

class Exchange {
 public:
  Exchange(Request& request, ResponseWriter& writer) : request_(&request), writer_(&writer) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& request() { return *request_; }
  const Request& request() const { return *request_; }
  // The request context (shortcut for request().context()).
  const tools::Context& context() const { return request_->context(); }

  ResponseWriter& writer() { return *writer_; }
  // Replaces the response writer for the rest of the chain (body capture). The replacement
  // must outlive the exchange's use of it; the caller restores the previous one if needed.
  void SetWriter(ResponseWriter& writer) { writer_ = &writer; }

  // Route parameters of the matched route.
  const Params& params() const { return params_; }
  // The value of parameter `name`, or the empty text.
  std::string Param(std::string_view name) const;
  // The pattern of the matched route ("/api/module/v1/storage/*filepath"), empty when none.
  const std::string& FullPath() const;

  // Chain control.
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);

  // Per-request key/value store.
  void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }
  const std::map<std::string, std::any, std::less<>>& keys() const { return keys_; }

  // Errors recorded during handling.
  void AddError(tools::Error error, std::optional<std::string> meta = std::nullopt);
  const std::vector<RecordedError>& errors() const { return errors_; }

  // The client address (IP without port) of the connection.
  std::string ClientIP() const;

  // Answers helpers: status, content type and body; a failed write is recorded with AddError.
  void Data(int status, std::string_view content_type, std::string_view body);
  void JSON(int status, std::string_view json_text) { Data(status, kContentTypeJSON, json_text); }
  void String(int status, std::string_view text) { Data(status, kContentTypeText, text); }
  // Status with no body.
  void Status(int status);

  // Used by the router when it dispatches the request. `full_path` is the router's own text of
  // the route's pattern (it outlives the exchange), or null when no route matched.
  void Reset(HandlersChain const* handlers, Params params, const std::string* full_path);

 private:
  static constexpr std::int64_t kAbortIndex = INT64_MAX / 2;

  Request* request_;
  ResponseWriter* writer_;
  Params params_;
  const std::string* full_path_ = nullptr;
  const HandlersChain* handlers_ = nullptr;
  std::int64_t index_ = -1;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<RecordedError> errors_;
};

}  // namespace tools::http
