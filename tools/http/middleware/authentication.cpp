/*
 * Turns the "Authentication" header into a caller identity and lets later steps demand one. Handle
 * decodes the base64, parses the JSON and stores the result both in the exchange and in the
 * request context; Authentication then looks in the exchange and refuses through Reject. Handle
 * must therefore run before Authentication and before code that calls MustGetAuthenticatedInfo,
 * which reads the context.
 */
#include "tools/http/middleware/authentication.hpp"

#include <nlohmann/json.hpp>

#include "tools/logging/system_logger.hpp"

namespace tools::http::middleware {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

// Works on groups of four characters, each giving up to three bytes. Bytes are appended only after
// a whole group has been checked, so a bad group adds nothing while earlier groups stay in the
// result.
Base64Result DecodeBase64(std::string_view text) {
  Base64Result out;
  std::size_t i = 0;
  auto next = [&]() -> int {  // skips line breaks like the standard decoder; -2 at the end
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n'))
      ++i;
    // The unsigned cast keeps byte 0xFE from becoming -2 where char is signed, which would look
    // like the end of input.
    return i < text.size() ? static_cast<unsigned char>(text[i++]) : -2;
  };
  while (true) {
    int chars[4];
    int got = 0;
    bool padded = false;
    for (; got < 4; ++got) {
      chars[got] = next();
      if (chars[got] == -2 || chars[got] == '=')
        break;
    }
    if (got == 0 && chars[0] == -2)
      return out;
    if (got < 4 && chars[got] == '=') {
      // "xx==" or "xxx=": the rest of the quantum must be padding, then the end.
      padded = true;
      // One "=" is already consumed: "TQ==" stops at got = 2 and needs 1 more, "TWE=" stops at 3
      // and needs 0.
      int need = 4 - got - 1;
      for (int k = 0; k < need; ++k) {
        if (next() != '=') {
          out.ok = false;
          return out;
        }
      }
      // Fewer than two characters carry under 8 bits, not enough for a byte.
      if (next() != -2 || got < 2) {
        out.ok = false;
        return out;
      }
    } else if (got < 4) {
      out.ok = false;  // input ends inside a quantum
      return out;
    }
    std::uint32_t bits = 0;
    for (int k = 0; k < got; ++k) {
      int v = Base64Value(static_cast<char>(chars[k]));
      if (v < 0) {
        out.ok = false;
        return out;
      }
      // The first character lands in bits 18 to 23. "TWE=" has the values 19, 22 and 4, giving
      // 0x4D6100, whose top two bytes are "Ma".
      bits |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out.bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (got > 2)
      out.bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (got > 3)
      out.bytes.push_back(static_cast<char>(bits & 0xff));
    if (padded)
      return out;
  }
}

AuthenticationMiddleware::AuthenticationMiddleware(std::vector<Option> options)
    : logger_(tools::logging::StandardLogger()) {
  for (auto& option : options)
    option(*this);
}

AuthenticationMiddleware::Option WithLogger(tools::logging::SystemLogger logger) {
  return [logger = std::move(logger)](AuthenticationMiddleware& m) { m.SetLogger(logger); };
}

void AuthenticationMiddleware::Handle(Exchange& ex) const {
  std::string header = ex.request().Header().Get("Authentication");
  Base64Result decoded = DecodeBase64(header);
  if (!decoded.ok) {
    logger_.DebugfWithCtx(ex.context(),
                          "tools: module AuthMiddleware Authentication DecodeString failed");
  }
  if (decoded.bytes.empty()) {
    ex.Next();
    return;
  }
  tools::types::AuthenticationInfo info;
  try {
    auto json = nlohmann::json::parse(decoded.bytes);
    if (!json.is_null()) {
      // Thrown by hand so that valid JSON of another kind, such as a number, ends in the same
      // handler as a parse error.
      if (!json.is_object())
        throw nlohmann::json::type_error::create(302, "not an object", &json);
      info = json.get<tools::types::AuthenticationInfo>();
    }
  } catch (const nlohmann::json::exception&) {
    logger_.DebugfWithCtx(ex.context(),
                          "tools: module AuthMiddleware Authentication Unmarshal failed");
    ex.Next();
    return;
  }
  ex.Set(tools::types::kAuthenticationInfoKey, info);
  ex.request().SetContext(ex.context().WithValue(tools::types::kAuthenticationInfoKey, info));
  ex.Next();
}

void AuthenticationMiddleware::Authentication(Exchange& ex) const {
  if (ex.Get(tools::types::kAuthenticationInfoKey) == nullptr)
    Reject(ex);
}

void Reject(Exchange& ex) {
  // On a stopped chain nothing is written, so an answer given earlier is not followed by a second
  // one.
  if (ex.IsAborted())
    return;
  ex.JSON(401, kUnauthorizedBody);
  ex.Abort();
}

std::optional<tools::types::AuthenticationInfo> MustGetAuthenticatedInfo(
    const tools::Context& ctx) {
  const auto* info =
      ctx.Value<tools::types::AuthenticationInfo>(tools::types::kAuthenticationInfoKey);
  if (info != nullptr)
    return *info;
  // Only the authentication middleware stores under this key: another type there is a defect.
  if (ctx.HasValue(tools::types::kAuthenticationInfoKey))
    tools::logging::DefaultSystemLogger().Panic(
        "authenticationInfo in the context is not an AuthenticationInfo");
  return std::nullopt;
}

std::string MustGetAuthenticatedInfoAsBase64(const tools::Context& ctx) {
  auto info = MustGetAuthenticatedInfo(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace tools::http::middleware
