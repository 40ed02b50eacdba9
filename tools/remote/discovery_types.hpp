// The records the discovery service exchanges: registration, module lookups and role models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/types/label_language.hpp"
#include "tools/types/utc_time.hpp"

namespace tools::remote {

struct RoleModelRight {
  std::vector<types::LabelLanguage> Name;
  std::int64_t Code = 0;
  bool operator==(const RoleModelRight&) const = default;
};

struct RoleModelGroup {
  std::vector<types::LabelLanguage> Name;
  std::vector<RoleModelRight> Rights;
  std::int64_t FullAccessRightCode = 0;
  bool operator==(const RoleModelGroup&) const = default;
};

// The rights a module offers, named in several languages.
struct RoleModel {
  std::vector<types::LabelLanguage> Name;
  std::vector<RoleModelGroup> Groups;
  std::vector<std::int64_t> DefaultAdministratorCodes;
  std::vector<std::int64_t> DefaultAnalyticCodes;
  std::vector<std::int64_t> DefaultUserCodes;
  bool ModuleAccess = false;
  bool operator==(const RoleModel&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RoleModelRight& v);
void from_json(const nlohmann::json& j, RoleModelRight& v);
void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v);
void from_json(const nlohmann::json& j, RoleModelGroup& v);
void to_json(nlohmann::ordered_json& j, const RoleModel& v);
void from_json(const nlohmann::json& j, RoleModel& v);

// The registration body; members keep this order on the wire.
struct Request {
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  std::optional<remote::RoleModel> RoleModel;
};
void to_json(nlohmann::ordered_json& j, const Request& v);

// A module as the discovery service knows it.
struct ResponseDiscovery {
  std::uint64_t ID = 0;
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  bool Status = false;
  remote::RoleModel RoleModel;
  types::UTCTime CreateDate;
  types::UTCTime UpdateDate;
};
void from_json(const nlohmann::json& j, ResponseDiscovery& v);

struct ResponseDiscoveryList {
  std::vector<ResponseDiscovery> Rows;
  std::int64_t Total = 0;
};
void from_json(const nlohmann::json& j, ResponseDiscoveryList& v);

// A listing's query; members left at their zero value are not sent.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<std::string> Type;
  std::optional<bool> HasFrontUrl;
};

}  // namespace tools::remote
