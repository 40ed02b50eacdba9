// The access rights of a user, as the manager service reports them and as one database column
// stores them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/error.hpp"
#include "tools/types/db_value.hpp"

namespace tools::types {

// The request-context key under which the caller's access rights are stored.
inline constexpr const char* kUserAccessInfoKey = "userAccessInfo";

struct UserAccessInfo {
  // Module name -> access code; each bit of a code is one right in that module.
  std::map<std::string, std::int64_t> AccessCodesByModule;
  std::uint64_t UserID = 0;
  std::vector<std::uint64_t> GroupsId;
  bool IsSuperUser = false;

  bool operator==(const UserAccessInfo&) const = default;

  // True when the module is listed and its code shares a bit with `right`. Super users get no
  // special treatment here: callers decide what IsSuperUser means for them.
  bool HasAccess(std::string_view module, std::int64_t right) const;

  // The database form: the JSON encoding as bytes.
  DbValue Value() const;
  // Accepts only bytes holding the JSON encoding.
  Status Scan(const DbValue& value);
};

template <class Json>
void to_json(Json& j, const UserAccessInfo& v) {
  j = Json::object();
  j["access_codes_by_module"] = v.AccessCodesByModule;
  j["user_id"] = v.UserID;
  j["groups_id"] = v.GroupsId;
  j["is_super_user"] = v.IsSuperUser;
}

// A JSON null for the map or the list leaves it empty.
template <class Json>
void from_json(const Json& j, UserAccessInfo& v) {
  v = UserAccessInfo{};
  if (auto it = j.find("access_codes_by_module"); it != j.end() && !it->is_null())
    it->get_to(v.AccessCodesByModule);
  v.UserID = j.value("user_id", std::uint64_t{0});
  if (auto it = j.find("groups_id"); it != j.end() && !it->is_null())
    it->get_to(v.GroupsId);
  v.IsSuperUser = j.value("is_super_user", false);
}

}  // namespace tools::types
