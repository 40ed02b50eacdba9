/*
 * Converts the discovery records to and from JSON through the to_json and from_json overloads that
 * nlohmann::json finds by argument type. Nested records go through the same overloads, so reading
 * a module reads its role model, the groups in it and their rights. Reading fills an existing
 * value member by member, which is why absent members end up with the defaults of a freshly made
 * record.
 */
#include "tools/remote/discovery_types.hpp"

namespace tools::remote {
namespace {

// A missing or null member leaves the value as it is.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  // find also gives end() when `j` is not an object, so such input changes nothing. A member that
  // is present with the wrong JSON type makes get_to throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null())
    it->get_to(out);
}

// More lenient than Read: a member that is not a string is skipped instead of throwing, and the
// result of parsing the text is dropped, so a bad date does not fail the whole record.
void ReadTime(const nlohmann::json& j, const char* key, types::UTCTime& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string())
    (void)out.UnmarshalText(it->get<std::string>());
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RoleModelRight& v) {
  j = {{"name", v.Name}, {"code", v.Code}};
}

void from_json(const nlohmann::json& j, RoleModelRight& v) {
  Read(j, "name", v.Name);
  Read(j, "code", v.Code);
}

void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v) {
  j = {{"name", v.Name}, {"rights", v.Rights}, {"full_access_right_code", v.FullAccessRightCode}};
}

void from_json(const nlohmann::json& j, RoleModelGroup& v) {
  Read(j, "name", v.Name);
  Read(j, "rights", v.Rights);
  Read(j, "full_access_right_code", v.FullAccessRightCode);
}

void to_json(nlohmann::ordered_json& j, const RoleModel& v) {
  j = {{"name", v.Name},
       {"groups", v.Groups},
       {"default_administrator_codes", v.DefaultAdministratorCodes},
       {"default_analytic_codes", v.DefaultAnalyticCodes},
       {"default_user_codes", v.DefaultUserCodes},
       {"module_access", v.ModuleAccess}};
}

void from_json(const nlohmann::json& j, RoleModel& v) {
  Read(j, "name", v.Name);
  Read(j, "groups", v.Groups);
  Read(j, "default_administrator_codes", v.DefaultAdministratorCodes);
  Read(j, "default_analytic_codes", v.DefaultAnalyticCodes);
  Read(j, "default_user_codes", v.DefaultUserCodes);
  Read(j, "module_access", v.ModuleAccess);
}

void to_json(nlohmann::ordered_json& j, const Request& v) {
  j = {{"front_url", v.FrontURL}, {"back_url", v.BackURL},         {"version", v.Version},
       {"name", v.Name},          {"display_name", v.DisplayName}, {"type", v.Type}};
  // Without a role model the key is left out, not sent as null; with one it comes last, because
  // ordered_json keeps insertion order.
  if (v.RoleModel)
    j["role_model"] = *v.RoleModel;
}

void from_json(const nlohmann::json& j, ResponseDiscovery& v) {
  Read(j, "id", v.ID);
  Read(j, "front_url", v.FrontURL);
  Read(j, "back_url", v.BackURL);
  Read(j, "version", v.Version);
  Read(j, "name", v.Name);
  Read(j, "display_name", v.DisplayName);
  Read(j, "type", v.Type);
  Read(j, "status", v.Status);
  Read(j, "role_model", v.RoleModel);
  ReadTime(j, "create_date", v.CreateDate);
  ReadTime(j, "update_date", v.UpdateDate);
}

void from_json(const nlohmann::json& j, ResponseDiscoveryList& v) {
  Read(j, "rows", v.Rows);
  Read(j, "total", v.Total);
}

}  // namespace tools::remote
