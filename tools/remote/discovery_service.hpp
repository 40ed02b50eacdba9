// Registration of this module with the discovery service: registering again until the service
// confirms the module is healthy, a heartbeat that registers again when the service forgot the
// module, and deregistration.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/remote/discovery_client.hpp"

namespace tools::remote {

struct RegisterParams {
  // The discovery service's base URL.
  std::string Address;
  std::optional<remote::RoleModel> RoleModel;
};

class DiscoveryService {
 public:
  // `client` must outlive the service; `logger` writes the registration's records.
  DiscoveryService(const DiscoveryClient& client, std::chrono::nanoseconds heartbeat_interval,
                   logging::SystemLogger logger);
  // Stops the heartbeat and waits for it.
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Registers (retrying with back-off until registered and healthy, or until `ctx` ends), then
  // starts the heartbeat, which ends with `ctx` or at Deregister. Returns the instance number.
  Result<std::uint64_t> Register(const Context& ctx, const RegisterParams& params);
  // Deregisters and stops the heartbeat; true when the discovery service answered.
  bool Deregister(const Context& ctx, std::string_view base_url, std::uint64_t id);

 private:
  Result<std::uint64_t> register_(const Context& ctx, const RegisterParams& params) const;
  void heartbeat(const Context& ctx, const RegisterParams& params) const;
  void StopHeartbeat();

  const DiscoveryClient& client_;
  const std::chrono::nanoseconds heartbeat_interval_;
  logging::SystemLogger logger_;

  std::mutex mutex_;  // guards cancel_heartbeat_ and heartbeat_
  std::optional<CancelFunc> cancel_heartbeat_;
  std::jthread heartbeat_;
};

}  // namespace tools::remote
