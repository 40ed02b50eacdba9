// The client of the platform's manager service (users, groups, access rights, datasets). The
// manager is found through the discovery service; every request carries this module's name
// and the caller's identity, and a manager that cannot be reached is a 502 ServiceError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/remote/discovery_client.hpp"
#include "tools/remote/discovery_wrapper.hpp"
#include "tools/remote/http_client.hpp"
#include "tools/remote/manager_types.hpp"

namespace tools::remote {

class ManagerHTTPClient {
 public:
  virtual ~ManagerHTTPClient() = default;

  // The access rights of user `user_id` in this module.
  virtual Result<ModuleHasAccessResponse> GetUserAccess(const Context& ctx,
                                                        std::uint64_t user_id) const = 0;
  // The shared object behind `hash`, or nothing when the manager knows none.
  virtual Result<std::optional<ShareResponse>> GetSharedUserAccess(
      const Context& ctx, const std::string& hash) const = 0;

  virtual Result<UserResponse> GetUser(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<std::vector<UserResponse>> LoadUsers(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<std::vector<GroupResponse>> LoadGroups(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<std::vector<DatasetResponse>> ListDatasetsWithRights(
      const Context& ctx, std::uint64_t user_id, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<GetDatasetResponse> GetDataset(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<DatasetCheckAccessResponse> DatasetCheckAccess(
      const Context& ctx, std::uint64_t id, const types::UserAccessInfo& access) const = 0;
  virtual Result<DatasetDataResponse> GetDatasetData(const Context& ctx,
                                                     const DatasetDataRequest& request) const = 0;
  virtual Status SaveLogs(const Context& ctx, const std::vector<SetLogRequest>& logs) const = 0;
  virtual Result<ConnectionParamsResponse> GetQuorvantixConnectionParams(
      const Context& ctx, std::int64_t dataset_id) const = 0;
  virtual Result<std::vector<Entity>> GetEntityDependencies(
      const Context& ctx, const std::string& entity_type, const std::string& action_type,
      const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<AuthenticationResponse> Authentication(const Context& ctx,
                                                        const std::string& token,
                                                        std::optional<std::uint64_t> entity_id,
                                                        const std::string& type) const = 0;
  virtual Result<ModulesWithAccessResponse> GetModulesWithAccess(const Context& ctx) const = 0;
  virtual Result<Filter> GetFilter(const Context& ctx, std::int64_t id) const = 0;
  virtual Status CheckProjectsExist(const Context& ctx, const std::vector<std::uint64_t>& ids,
                                    std::uint64_t user_id) const = 0;
  virtual Result<std::vector<remote::GetRoleModels>> GetRoleModels(const Context& ctx) const = 0;
};

using ManagerOption = std::function<void(logging::SystemLogger&)>;
ManagerOption ManagerHTTPClientWithLogger(logging::SystemLogger logger);

// `http` and `discovery` must outlive the client; an absent one stops the process ("is nil!").
// `options` may bound the manager's address lookup (DiscoveryWithTimeout); the client's logger
// is handed to the lookup after them.
Result<std::unique_ptr<ManagerHTTPClient>> NewManagerHTTPClient(
    const HTTPClientService* http, const DiscoveryClient* discovery, std::string module_name,
    const std::vector<ManagerOption>& options, std::vector<DiscoveryOption> discovery_options = {});

}  // namespace tools::remote
