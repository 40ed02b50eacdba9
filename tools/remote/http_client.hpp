// The one outbound HTTP client of the service (HTTPClientService): every call to another
// service of the platform goes through it. Around a libcurl transport it offers two layers: a
// request log with rules for skipping routine traffic, and W3C trace propagation. Requests end
// with the caller's context (its deadline and cancellation end a transfer at once) and with the
// transport's own limits; nothing is retried.
//
//   auto service = NewHTTPClientService({WithLogger(config), WithTraceInjection()});
//   auto answer = service->GetClient().Do(NewRequest(ctx, "GET", url));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::remote {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // The full URL with its query.
  std::string url;
  Headers headers;
  std::string body;
  Context context;
  // The explicit host override (empty for outgoing requests).
  std::string host;

  // The first value of the header (case-insensitive name), or the empty text.
  std::string Header(std::string_view name) const;
  // Replaces every value of the header by `value`.
  void SetHeader(std::string_view name, std::string value);
};

struct HttpResponse {
  int status_code = 0;
  // The status line's text: "404 Not Found".
  std::string status;
  Headers headers;
  std::string body;
};

// One step of the transport path: sends the request and gives the answer whatever its status;
// fails only when no answer came.
using RoundTripper = std::function<Result<HttpResponse>(const HttpRequest&)>;

// A request bound to `ctx`.
HttpRequest NewRequest(const Context& ctx, std::string method, std::string url);
// A request with a JSON body and the header "Content-Type: application/json".
HttpRequest NewJSONRequest(const Context& ctx, std::string method, std::string url,
                           std::string json_body);

struct TransportOptions {
  // The connection must be made within this time.
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long fails: a peer that accepted the connection and
  // went silent cannot hold the caller, whatever its context allows.
  std::chrono::milliseconds stall_timeout{30000};
  // Handles kept for reuse between requests, each with its open connection.
  std::size_t max_idle_connections = 100;
  // Answers longer than this fail the request, so that no peer can fill memory.
  std::size_t max_answer_bytes = 16 << 20;
};

// The base transport over libcurl: no cookies, no redirects, no retries.
RoundTripper NewCurlTransport(TransportOptions options = {});

class Client {
 public:
  explicit Client(RoundTripper transport) : transport_(std::move(transport)) {}

  Result<HttpResponse> Do(const HttpRequest& request) const { return transport_(request); }

  const RoundTripper& transport() const { return transport_; }
  void SetTransport(RoundTripper transport) { transport_ = std::move(transport); }

 private:
  RoundTripper transport_;
};

// What the request log's formatter is told about one answered request.
struct LogParams {
  std::string Host;
  std::string RemoteAddr;
  std::string URL;
  std::string ContentType;
  std::string Method;
  std::string Status;
  int StatusCode = 0;
  std::string Response;
  // From sending the request to receiving the answer's head.
  std::chrono::nanoseconds Duration{0};
};

// The default text form: the field values in order, separated by spaces, in braces.
std::string DefaultLogLine(const LogParams& params);

struct SkipPaths {
  // Paths whose requests are not logged when the answer is 200.
  std::vector<std::string> OKStatus;
  // Paths whose requests are never logged.
  std::vector<std::string> AllStatuses;
};

struct LoggerConfig {
  // Absent: no request log.
  std::optional<logging::SystemLogger> Logger;
  std::function<std::string(const LogParams&)> Formatter;
  SkipPaths Skip;
  bool WithResponse = false;
};

// The logging transport around `next`, or `next` itself when the config has no logger.
RoundTripper NewTransport(RoundTripper next, const LoggerConfig& config);

using Option = std::function<void(Client&)>;
// Puts the request log around the client's current transport.
Option WithLogger(LoggerConfig config);
// Puts trace propagation around the client's current transport: each request gets a client
// span, child of the span of its context, and "traceparent", "tracestate" and "baggage".
Option WithTraceInjection();
// Replaces the base transport (tests, other limits).
Option WithTransport(RoundTripper transport);

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  virtual const Client& GetClient() const = 0;
};

// The base curl transport, then the options in order.
std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options);

}  // namespace tools::remote
