// The authenticated caller as services hand it to each other (the "Authentication" header) and
// as request contexts carry it under the key "authenticationInfo".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tools::types {

// The request-context key under which the authenticated caller is stored.
inline constexpr const char* kAuthenticationInfoKey = "authenticationInfo";

struct AuthenticationInfo {
  std::uint64_t Id = 0;
  std::string Username;
  // True when the caller acts through a shared object rather than as a regular user.
  bool Shared = false;

  bool operator==(const AuthenticationInfo&) const = default;

  // The compact JSON form (members id, username, shared in that order) in standard padded
  // base64: the header form other services expect.
  std::string ToBase64() const;
};

// With nlohmann::ordered_json the members keep the order id, username, shared.
template <class Json>
void to_json(Json& j, const AuthenticationInfo& v) {
  j = Json::object();
  j["id"] = v.Id;
  j["username"] = v.Username;
  j["shared"] = v.Shared;
}

// Absent members keep their zero values; members of the wrong type throw nlohmann's type_error.
template <class Json>
void from_json(const Json& j, AuthenticationInfo& v) {
  v.Id = j.value("id", std::uint64_t{0});
  v.Username = j.value("username", std::string());
  v.Shared = j.value("shared", false);
}

}  // namespace tools::types
