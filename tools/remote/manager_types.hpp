// The records the manager service exchanges: access checks, users, groups, datasets and their
// data, filters, role models, connection parameters, entity dependencies, logs and token
// authentication. Deeply nested parts that this module only passes on (dataset columns, data
// options, filter selections, data rows) are kept as the JSON the manager sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/remote/discovery_types.hpp"
#include "tools/types/authentication_info.hpp"
#include "tools/types/user_access_info.hpp"

namespace tools::remote {

using Json = nlohmann::ordered_json;

struct ModuleHasAccessResponse {
  // The manager's code for a refused access; 0 when none.
  std::int64_t ErrorResponseCode = 0;
  types::UserAccessInfo UserAccessInfo;
};

struct ShareResponse {
  std::int64_t Space = 0;
  std::uint64_t SourceID = 0;
  std::string Hash;
  std::string SharedType;
  std::string TimeLimitType;
  std::uint64_t TimeLimitNumber = 0;
  std::optional<std::int64_t> TimeRemain;
  types::UserAccessInfo UserAccessInfo;
};

struct ShareResponseRow {
  std::optional<ShareResponse> Row;
};

struct UserResponse {
  std::uint64_t ID = 0;
  std::string Username;
  std::string FirstName;
  std::string MiddleName;
  std::string LastName;
  std::string Email;
};

struct GroupResponse {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Comment;
};

struct DatasetResponse {
  std::uint64_t ID = 0;
  std::string Name;
  // RFC 3339 text, or nothing.
  std::optional<std::string> LastUpdateData;
  std::int64_t State = 0;
  std::int64_t AccessRight = 0;
};

struct GetDatasetResponse {
  std::uint64_t ID = 0;
  std::string Name;
  std::optional<std::string> LastUpdateData;
  std::int64_t State = 0;
  // Column records as the manager sent them.
  std::vector<Json> Columns;
};

struct DatasetCheckAccessResponse {
  bool HasAccess = false;
};

struct DatasetDataRequest {
  std::uint64_t UserID = 0;
  // Filter records; the member is left out when empty.
  std::vector<Json> Filters = {};
  // Data option records.
  std::vector<Json> DataOptions = {};
  bool GetDataset = false;
  bool GetColumns = false;
  std::optional<std::int64_t> Limit = {};
  std::optional<std::int64_t> Offset = {};
};

struct DatasetData {
  std::vector<Json> Rows;
  std::optional<std::int64_t> Total;
  std::vector<Json> Columns;
  std::optional<DatasetResponse> Dataset;
};
using DatasetDataResponse = std::map<std::string, DatasetData>;

struct SetLogRequest {
  std::uint64_t UserID = 0;
  std::string RemoteAddress;
  std::int64_t Action = 0;
  std::string Payload;
};

struct ConnectionParamsRequest {
  std::int64_t DatasetID = 0;
};

struct ConnectionParamsResponse {
  std::string Address;
  std::string Login;
  std::string Password;
};

struct EntityInfo {
  std::uint64_t ID = 0;
  std::string Name;
  std::optional<std::string> Icon;
  std::uint64_t ParentID = 0;
};

struct Entity {
  std::string EntityType;
  std::string ActionType;
  std::vector<EntityInfo> Rows;
  std::string Error;
};

struct AuthenticationRequest {
  std::string Type;
  std::string Token;
  std::optional<std::uint64_t> EntityID;
};

struct AuthenticationResponse {
  types::AuthenticationInfo AuthenticationInfo;
  bool Success = false;
};

struct ModulesWithAccessResponse {
  std::vector<std::string> ModuleNames;
  bool SuperUser = false;
};

// A filter record as the manager sends it (its selections kept as JSON).
struct Filter {
  std::uint64_t ID = 0;
  std::optional<std::string> CreateDate;
  std::optional<std::string> UpdateDate;
  std::optional<std::uint64_t> OwnerID;
  std::string Name;
  std::string Key;
  std::int64_t Position = 0;
  std::string Type;
  std::string SubType;
  std::string Action;
  bool HasDefaultValue = false;
  Json DefaultValue;
  Json DatasetSelect;
  Json CustomSelect;
  Json TreeSelect;
};

struct GetRoleModels {
  std::string Name;
  RoleModel Model;
};

void from_json(const nlohmann::json& j, ModuleHasAccessResponse& v);
void from_json(const nlohmann::json& j, ShareResponse& v);
void from_json(const nlohmann::json& j, ShareResponseRow& v);
void from_json(const nlohmann::json& j, UserResponse& v);
void from_json(const nlohmann::json& j, GroupResponse& v);
void from_json(const nlohmann::json& j, DatasetResponse& v);
void from_json(const nlohmann::json& j, GetDatasetResponse& v);
void from_json(const nlohmann::json& j, DatasetCheckAccessResponse& v);
void from_json(const nlohmann::json& j, DatasetData& v);
void from_json(const nlohmann::json& j, ConnectionParamsResponse& v);
void from_json(const nlohmann::json& j, EntityInfo& v);
void from_json(const nlohmann::json& j, Entity& v);
void from_json(const nlohmann::json& j, AuthenticationResponse& v);
void from_json(const nlohmann::json& j, ModulesWithAccessResponse& v);
void from_json(const nlohmann::json& j, Filter& v);
void from_json(const nlohmann::json& j, GetRoleModels& v);

void to_json(Json& j, const DatasetDataRequest& v);
void to_json(Json& j, const SetLogRequest& v);
void to_json(Json& j, const ConnectionParamsRequest& v);
void to_json(Json& j, const AuthenticationRequest& v);

}  // namespace tools::remote
