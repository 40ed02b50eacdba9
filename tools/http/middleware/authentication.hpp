// Decoding of the caller's identity from the "Authentication" header (base64 of the JSON form
// of AuthenticationInfo). The decoding step never rejects; the rejecting step answers 401 when
// no identity was decoded.
#pragma once

#include <optional>
#include <string>

#include "tools/core/context.hpp"
#include "tools/http/exchange.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::http::middleware {

class AuthenticationMiddleware {
 public:
  using Option = std::function<void(AuthenticationMiddleware&)>;

  explicit AuthenticationMiddleware(std::vector<Option> options = {});

  // Decodes the header and, when it holds an identity, stores it under "authenticationInfo" in
  // the request store and the request context. The chain always continues.
  void Handle(Exchange& ex) const;
  // Answers 401 {"code":0,"message":"Unauthorized"} and stops the chain when no identity was
  // decoded and the chain was not stopped already.
  void Authentication(Exchange& ex) const;

  void SetLogger(tools::logging::SystemLogger logger) { logger_ = std::move(logger); }

 private:
  tools::logging::SystemLogger logger_;
};

// The answer to a caller who may not pass.
inline constexpr std::string_view kUnauthorizedBody = R"({"code":0,"message":"Unauthorized"})";
// Answers 401 with kUnauthorizedBody and stops the chain, unless the chain was stopped already.
void Reject(Exchange& ex);

AuthenticationMiddleware::Option WithLogger(tools::logging::SystemLogger logger);

// The identity stored in the context, or nothing.
std::optional<tools::types::AuthenticationInfo> MustGetAuthenticatedInfo(const tools::Context& ctx);
// Standard base64 of the identity's JSON form, or the empty text.
std::string MustGetAuthenticatedInfoAsBase64(const tools::Context& ctx);

// Standard base64 decoding; stops at the first invalid character and returns what was decoded
// before it, with `ok` false.
struct Base64Result {
  std::string bytes;
  bool ok = true;
};
Base64Result DecodeBase64(std::string_view text);

}  // namespace tools::http::middleware
