// The discovery service's API, one HTTP call per operation: registration, heartbeat,
// deregistration, module lookups, listings, health checks and the service's metrics.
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
#include "tools/remote/discovery_types.hpp"
#include "tools/remote/http_client.hpp"

namespace tools::remote {

// This module as it announces itself.
struct Config {
  std::string FrontURL;
  std::string BackURL;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  // The discovery service's base URL.
  std::string DiscoveryAddress;
  std::string Version;
};

// The client's errors, recognised through any wrapping.
inline constexpr std::string_view kEmptyServiceName = "empty service name";
inline constexpr std::string_view kHeartbeatFailed = "heartbeat failed";
inline constexpr std::string_view kServiceNotRegistered = "service not registered";
struct DiscoveryErrorDetail : ErrorDetail {
  explicit DiscoveryErrorDetail(std::string_view text) : text(text) {}
  std::string_view text;
};
// True when the chain holds the client's error `text` (one of the three above).
bool IsDiscoveryError(const Error& err, std::string_view text);

struct RegisterResult {
  // The answer was 200.
  bool registered = false;
  // The registration number, this instance's number.
  std::uint64_t id = 0;
};

class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  virtual RegisterResult Register(const Context& ctx, std::string_view base_url,
                                  const std::optional<RoleModel>& role_model) const = 0;
  // True when an answer came, whatever its status.
  virtual bool Deregister(const Context& ctx, std::string_view base_url,
                          std::uint64_t id) const = 0;
  virtual Status Heartbeat(const Context& ctx) const = 0;
  virtual Result<ResponseDiscovery> Discovery(const Context& ctx,
                                              std::string_view service_name) const = 0;
  virtual bool HealthCheck(const Context& ctx, std::string_view service_name) const = 0;
  virtual bool HealthCheckMe(const Context& ctx) const = 0;
  virtual Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx,
                                                      const RequestList& request) const = 0;
  virtual Result<std::string> GetGeneralMetrics(const Context& ctx) const = 0;
};

using ClientOption = std::function<void(logging::SystemLogger&)>;
ClientOption ClientWithLogger(logging::SystemLogger logger);

// `http` must outlive the client. A discovery address that is not a URL stops the process: it
// is a fault of the configuration.
std::unique_ptr<DiscoveryClient> NewClient(const HTTPClientService& http,
                                           const std::vector<ClientOption>& options, Config config);

}  // namespace tools::remote
