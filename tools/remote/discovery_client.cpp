/*
 * Talks to a service-discovery server over HTTP: registers a module, keeps it alive with
 * heartbeats, removes it and looks up others. Requests go through Send, which builds the URL from
 * a base address and a path and picks a plain or a JSON request; the public methods then turn
 * transport errors and status codes into their own results. Register and Deregister take the base
 * address from the caller, while the other calls use the configured one. NewClient checks that
 * configured address first, so no client is built on one that cannot be parsed.
 */
#include "tools/remote/discovery_client.hpp"

#include <cstdio>
#include <cstdlib>

#include "tools/core/format.hpp"
#include "tools/remote/url.hpp"

namespace tools::remote {
namespace {

// Registration, removal and heartbeats use this path; single lookups and lists use the next one.
constexpr std::string_view kRegisterPath = "/api/module/v1/discovery";
constexpr std::string_view kLookupPath = "/api/v1/discovery";

// The text goes in twice, as the message and as a typed detail, so IsDiscoveryError can compare
// the detail instead of a message that wrapping may have extended.
Error DiscoveryError(std::string_view text) {
  return Error(std::string(text), std::make_shared<DiscoveryErrorDetail>(text));
}

// The URL of a call to the service at `base`: the base's path gives way to `path`.
Result<std::string> CallURL(std::string_view base, std::string_view path,
                            std::string_view query = {}) {
  std::optional<BaseURL> parsed = ParseBaseURL(base);
  if (!parsed)
    return Error(Format("tools discovery_client invalid base URL %q", base));
  return parsed->With(path, query);
}

template <class T>
Result<T> Decode(const std::string& body) {
  // get also throws when the JSON is valid but does not fit T, so both kinds of failure come back
  // as an Error.
  try {
    return nlohmann::json::parse(body).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

class client final : public DiscoveryClient {
 public:
  client(const HTTPClientService& http, logging::SystemLogger logger, Config config)
      : http_(http), logger_(std::move(logger)), config_(std::move(config)) {}

  RegisterResult Register(const Context& ctx, std::string_view base_url,
                          const std::optional<RoleModel>& role_model) const override {
    // Built for the log line alone; Send builds it again and reports a bad base address as an
    // error.
    const auto url = CallURL(base_url, kRegisterPath);
    logger_.DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: %s",
                          url.ok() ? *url : std::string(base_url));
    const Request body{.FrontURL = config_.FrontURL,
                       .BackURL = config_.BackURL,
                       .Version = config_.Version,
                       .Name = config_.Name,
                       .DisplayName = config_.DisplayName,
                       .Type = config_.Type,
                       .RoleModel = role_model};
    auto answer = Send(ctx, "POST", base_url, kRegisterPath, nlohmann::ordered_json(body).dump());
    if (!answer) {
      logger_.ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: %s",
                            answer.error());
      return {};
    }
    // Another status gives the same default result as a transport failure, but without a log line.
    if (answer->status_code != 200)
      return {};
    std::uint64_t id = 0;
    // The status alone decides success: if the body is not JSON, or uuid is missing or of the
    // wrong type, id stays 0 and the result still begins with true.
    try {
      id = nlohmann::json::parse(answer->body).value("uuid", std::uint64_t{0});
    } catch (const nlohmann::json::exception&) {
    }
    return {true, id};
  }

  bool Deregister(const Context& ctx, std::string_view base_url, std::uint64_t id) const override {
    // The empty string still counts as a value for json_body, so this goes out as a JSON request
    // with an empty body, unlike Heartbeat, which passes none.
    auto answer = Send(ctx, "DELETE", base_url, Format("%s/%d", kRegisterPath, id), "");
    if (!answer) {
      logger_.ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: %s",
                            answer.error());
      return false;
    }
    // Having an answer is enough for true: a 500, for example, is logged as a warning and true is
    // still returned.
    if (answer->status_code != 200) {
      logger_.WarningfWithCtx(ctx,
                              "tools discovery_client client Deregister failed: discovery-client "
                              "Goodbye - unexpected response status: %s",
                              answer->status);
    }
    return true;
  }

  Status Heartbeat(const Context& ctx) const override {
    auto answer =
        Send(ctx, "PUT", config_.DiscoveryAddress, std::string(kRegisterPath) + "/" + config_.Name);
    if (!answer)
      return Wrap(answer.error(), "tools discovery_client client heartbeat Put failed");
    if (answer->status_code == 200)
      return Ok();
    // Kept apart from the other failures, so a caller can recognise a lost registration by passing
    // kServiceNotRegistered to IsDiscoveryError.
    if (answer->status_code == 400 || answer->status_code == 404)
      return DiscoveryError(kServiceNotRegistered);
    return DiscoveryError(kHeartbeatFailed);
  }

  Result<ResponseDiscovery> Discovery(const Context& ctx,
                                      std::string_view service_name) const override {
    // Refused before any request is sent, since the lookup path would otherwise end without a
    // service name.
    if (service_name.empty())
      return DiscoveryError(kEmptyServiceName);
    auto answer = Lookup(ctx, service_name);
    if (!answer)
      return Wrap(answer.error(), "tools discovery_client Discovery Get failed");
    if (answer->status_code != 200)
      return Error(Format("tools discovery_client Discovery failed: unexpected response status: %s",
                          answer->status));
    auto module = Decode<ResponseDiscovery>(answer->body);
    if (!module)
      return Wrap(module.error(), "tools discovery_client Discovery Unmarshal failed");
    return module;
  }

  bool HealthCheck(const Context& ctx, std::string_view service_name) const override {
    auto answer = Lookup(ctx, service_name);
    if (!answer) {
      logger_.WarningfWithCtx(
          ctx, "tools discovery_client client HealthCheck(%s) failed during request discovery: %v",
          service_name, answer.error());
      return false;
    }
    // An answer with another status gives false without a log line; the warning above is for
    // requests that got no answer.
    return answer->status_code == 200;
  }

  bool HealthCheckMe(const Context& ctx) const override { return HealthCheck(ctx, config_.Name); }

  Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx,
                                              const RequestList& request) const override {
    QueryValues query;
    // Zero numbers and empty texts are left out of the query, so a limit of 0 sends no limit
    // rather than asking for zero entries.
    if (request.Limit != 0)
      query.emplace_back("limit", std::to_string(request.Limit));
    if (request.Offset != 0)
      query.emplace_back("offset", std::to_string(request.Offset));
    if (!request.OrderBy.empty())
      query.emplace_back("order_by", request.OrderBy);
    if (!request.OrderDirection.empty())
      query.emplace_back("order_direction", request.OrderDirection);
    // One pair per type, so two types put the key "type" in the query twice.
    for (const std::string& type : request.Type)
      query.emplace_back("type", type);
    // Three states: unset adds nothing, while true and false are both sent explicitly.
    if (request.HasFrontUrl)
      query.emplace_back("has_front_url", *request.HasFrontUrl ? "true" : "false");
    auto answer =
        Send(ctx, "GET", config_.DiscoveryAddress, kLookupPath, {}, EncodeQuery(std::move(query)));
    if (!answer)
      return Wrap(answer.error(), "tools discovery_client client DiscoveryList Get failed");
    if (answer->status_code != 200)
      return Error(Format(
          "tools discovery_client client DiscoveryList failed: unexpected response status: %s",
          answer->status));
    auto list = Decode<ResponseDiscoveryList>(answer->body);
    if (!list)
      return Wrap(list.error(), "tools discovery_client client DiscoveryList Unmarshal failed");
    return list;
  }

  Result<std::string> GetGeneralMetrics(const Context& ctx) const override {
    auto answer = Send(ctx, "GET", config_.DiscoveryAddress, "/metrics");
    if (!answer)
      return Wrap(answer.error(), "tools discovery_client GetMetrics Get failed");
    if (answer->status_code != 200)
      return Error(
          Format("tools discovery_client GetMetrics failed: unexpected response status: %s",
                 answer->status));
    // Handed on as received, without decoding; the move avoids copying the text.
    return std::move(answer->body);
  }

 private:
  // One request to the service at `base`; a JSON body is sent with its content type.
  Result<HttpResponse> Send(const Context& ctx, std::string method, std::string_view base,
                            std::string_view path, std::optional<std::string> json_body = {},
                            std::string_view query = {}) const {
    auto url = CallURL(base, path, query);
    if (!url)
      return url.error();
    // Tests whether a body was given, not whether it has any content.
    if (json_body)
      return http_.GetClient().Do(NewJSONRequest(ctx, std::move(method), *url, *json_body));
    return http_.GetClient().Do(NewRequest(ctx, std::move(method), *url));
  }

  Result<HttpResponse> Lookup(const Context& ctx, std::string_view service_name) const {
    return Send(ctx, "GET", config_.DiscoveryAddress,
                std::string(kLookupPath) + "/" + EscapePathSegment(service_name));
  }

  // Held by reference, so the HTTP service must outlive the client.
  const HTTPClientService& http_;
  logging::SystemLogger logger_;
  Config config_;
};

}  // namespace

bool IsDiscoveryError(const Error& err, std::string_view text) {
  // Walks from the outermost error down through its causes, so a wrapped discovery error is still
  // found. The text is compared as well, because the different discovery errors share one detail
  // type.
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const auto* d = e->Find<DiscoveryErrorDetail>(); d != nullptr && d->text == text)
      return true;
  }
  return false;
}

ClientOption ClientWithLogger(logging::SystemLogger logger) {
  // Copies the logger instead of moving it out, so the same option can be applied more than once.
  return [logger = std::move(logger)](logging::SystemLogger& target) { target = logger; };
}

std::unique_ptr<DiscoveryClient> NewClient(const HTTPClientService& http,
                                           const std::vector<ClientOption>& options,
                                           Config config) {
  // An address that cannot be parsed ends the whole process with status 1, so callers get no error
  // value to handle.
  if (!ParseBaseURL(config.DiscoveryAddress)) {
    std::fprintf(stderr, "tools discovery_client NewClient: discovery address %s is not a URL\n",
                 config.DiscoveryAddress.c_str());
    std::exit(1);
  }
  logging::SystemLogger logger = logging::StandardLogger();
  // Applied in order on top of the standard logger, so with several logger options the last one
  // wins.
  for (const ClientOption& option : options)
    option(logger);
  return std::make_unique<client>(http, std::move(logger), std::move(config));
}

}  // namespace tools::remote
