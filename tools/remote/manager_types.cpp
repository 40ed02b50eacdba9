/*
 * Converts the manager service's records between JSON and C++ structs. Replies go through the
 * from_json functions, which hand one member at a time to a Read overload picked by the field's
 * type; that overload decides what a missing or null member does. Nested records are reached
 * through nlohmann's own lookup of from_json, so a reply is filled in from the outside inwards.
 * Requests go the other way through to_json into an ordered object, so members are written in the
 * order they are assigned.
 */
#include "tools/remote/manager_types.hpp"

namespace tools::remote {
namespace {

// A missing or null member leaves the value as it is.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  // find also gives end() when j is not an object, so such a reply leaves the whole record at its
  // defaults. A member that is present with the wrong type, such as text for a number, makes
  // get_to throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null())
    it->get_to(out);
}

template <class T>
void Read(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  // Keeps absence apart from a zero value: a missing or null "total" leaves nullopt, while
  // "total": 0 gives an optional holding 0.
  if (auto it = j.find(key); it != j.end() && !it->is_null())
    out = it->get<T>();
}

void Read(const nlohmann::json& j, const char* key, Json& out) {
  // Unlike the templates, this overload stores a null. Json and nlohmann::json are different
  // types, so the value crosses over as text; its object members arrive in the key order
  // nlohmann::json holds them in.
  if (auto it = j.find(key); it != j.end())
    out = Json::parse(it->dump());
}

void Read(const nlohmann::json& j, const char* key, std::vector<Json>& out) {
  // Anything but an array is skipped without an error. Elements are appended, so reading twice
  // into one record would keep the first set as well.
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& element : *it)
      out.push_back(Json::parse(element.dump()));
  }
}

}  // namespace

void from_json(const nlohmann::json& j, ModuleHasAccessResponse& v) {
  Read(j, "error_response_code", v.ErrorResponseCode);
  Read(j, "user_access_info", v.UserAccessInfo);
}

void from_json(const nlohmann::json& j, ShareResponse& v) {
  Read(j, "space", v.Space);
  Read(j, "source_id", v.SourceID);
  Read(j, "hash", v.Hash);
  Read(j, "shared_type", v.SharedType);
  Read(j, "time_limit_type", v.TimeLimitType);
  Read(j, "time_limit_number", v.TimeLimitNumber);
  Read(j, "time_remain", v.TimeRemain);
  Read(j, "user_access_info", v.UserAccessInfo);
}

void from_json(const nlohmann::json& j, ShareResponseRow& v) {
  // Row stays nullopt when "row" is null or missing, which tells no share apart from a share with
  // default fields.
  Read(j, "row", v.Row);
}

void from_json(const nlohmann::json& j, UserResponse& v) {
  Read(j, "id", v.ID);
  Read(j, "username", v.Username);
  Read(j, "first_name", v.FirstName);
  Read(j, "middle_name", v.MiddleName);
  Read(j, "last_name", v.LastName);
  Read(j, "email", v.Email);
}

void from_json(const nlohmann::json& j, GroupResponse& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "comment", v.Comment);
}

void from_json(const nlohmann::json& j, DatasetResponse& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "last_update_data", v.LastUpdateData);
  Read(j, "state", v.State);
  Read(j, "access_right", v.AccessRight);
}

void from_json(const nlohmann::json& j, GetDatasetResponse& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "last_update_data", v.LastUpdateData);
  Read(j, "state", v.State);
  Read(j, "columns", v.Columns);
}

void from_json(const nlohmann::json& j, DatasetCheckAccessResponse& v) {
  // Key lookup is case-sensitive, and this key is camel case unlike its neighbours. A key that
  // does not match raises no error: HasAccess just stays false.
  Read(j, "hasAccess", v.HasAccess);
}

void from_json(const nlohmann::json& j, DatasetData& v) {
  Read(j, "rows", v.Rows);
  Read(j, "total", v.Total);
  Read(j, "columns", v.Columns);
  Read(j, "dataset", v.Dataset);
}

void from_json(const nlohmann::json& j, ConnectionParamsResponse& v) {
  Read(j, "address", v.Address);
  Read(j, "login", v.Login);
  Read(j, "password", v.Password);
}

void from_json(const nlohmann::json& j, EntityInfo& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "icon", v.Icon);
  Read(j, "parent_id", v.ParentID);
}

void from_json(const nlohmann::json& j, Entity& v) {
  Read(j, "entity_type", v.EntityType);
  Read(j, "action_type", v.ActionType);
  // Each element goes through the EntityInfo overload. Rows is not a vector of Json, so the first
  // template handles it and a value that is not an array throws.
  Read(j, "rows", v.Rows);
  Read(j, "error", v.Error);
}

void from_json(const nlohmann::json& j, AuthenticationResponse& v) {
  Read(j, "authenticationInfo", v.AuthenticationInfo);
  Read(j, "success", v.Success);
}

void from_json(const nlohmann::json& j, ModulesWithAccessResponse& v) {
  Read(j, "module_names", v.ModuleNames);
  Read(j, "super_user", v.SuperUser);
}

void from_json(const nlohmann::json& j, Filter& v) {
  Read(j, "id", v.ID);
  Read(j, "create_date", v.CreateDate);
  Read(j, "update_date", v.UpdateDate);
  Read(j, "owner_id", v.OwnerID);
  Read(j, "name", v.Name);
  Read(j, "key", v.Key);
  Read(j, "position", v.Position);
  Read(j, "type", v.Type);
  Read(j, "sub_type", v.SubType);
  Read(j, "action", v.Action);
  Read(j, "has_default_value", v.HasDefaultValue);
  Read(j, "default_value", v.DefaultValue);
  Read(j, "dataset_select", v.DatasetSelect);
  Read(j, "custom_select", v.CustomSelect);
  Read(j, "tree_select", v.TreeSelect);
}

void from_json(const nlohmann::json& j, GetRoleModels& v) {
  Read(j, "Name", v.Name);
  Read(j, "Model", v.Model);
}

void to_json(Json& j, const DatasetDataRequest& v) {
  // Starts from an object and drops whatever j held before.
  j = Json::object();
  j["user_id"] = v.UserID;
  if (!v.Filters.empty())
    j["filters"] = v.Filters;
  // Written even when empty, as [], whereas empty filters leave no member at all.
  j["data_options"] = v.DataOptions;
  j["get_dataset"] = v.GetDataset;
  j["get_columns"] = v.GetColumns;
  // Tests for presence, not for the number: a limit of 0 is sent as "limit": 0, and only nullopt
  // leaves it out.
  if (v.Limit)
    j["limit"] = *v.Limit;
  if (v.Offset)
    j["offset"] = *v.Offset;
}

void to_json(Json& j, const SetLogRequest& v) {
  j = {{"user_id", v.UserID},
       {"remote_address", v.RemoteAddress},
       {"action", v.Action},
       {"payload", v.Payload}};
}

void to_json(Json& j, const ConnectionParamsRequest& v) {
  // nlohmann turns a list into an object when every entry is a pair that starts with a string, so
  // one pair gives {"dataset_id": 7} and not a nested array.
  j = {{"dataset_id", v.DatasetID}};
}

void to_json(Json& j, const AuthenticationRequest& v) {
  j = {{"type", v.Type}, {"token", v.Token}};
  if (v.EntityID)
    j["entity_id"] = *v.EntityID;
}

}  // namespace tools::remote
