// Calls to another module by name: its base URL is looked up from the discovery service, cached,
// and looked up again when a call could not be sent. One lookup runs at a time; callers that
// need the address meanwhile wait for it (each within its own context).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/remote/discovery_client.hpp"

namespace tools::remote {

struct DiscoveryParams {
  // Bound of one lookup (its retries included); 0: the caller's context alone.
  std::chrono::nanoseconds Timeout{0};
  logging::SystemLogger Logger = logging::StandardLogger();
};
using DiscoveryOption = std::function<void(DiscoveryParams&)>;
DiscoveryOption DiscoveryWithLogger(logging::SystemLogger logger);
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout);

// What one call to the module reports: a failure, and whether a fresh address could cure it
// (the request could not be sent).
struct CallOutcome {
  bool retry = false;
  std::optional<Error> error;
};
using ModuleCall = std::function<CallOutcome(const Context& ctx, const std::string& base_url)>;

class DiscoveryWrapper {
 public:
  static constexpr int kAttempts = 3;

  // `client` must outlive the wrapper.
  DiscoveryWrapper(const DiscoveryClient& client, std::string service_name,
                   const std::vector<DiscoveryOption>& options = {});

  // Runs `call` with the module's base URL, at most kAttempts times; after a failure that asks
  // for a retry the address is looked up again.
  Status Do(const Context& ctx, const ModuleCall& call);

  // The cached base URL (empty until looked up).
  std::string CachedBaseURL() const;

 private:
  Result<std::string> getURL(const Context& ctx);
  Status restoreURL(const Context& ctx);

  const DiscoveryClient& discovery_client_;
  const std::string service_name_;
  DiscoveryParams params_;

  mutable std::mutex mutex_;          // guards cached_base_url_ and restore_in_progress_
  std::condition_variable restored_;  // signalled when a lookup ends
  std::string cached_base_url_;
  bool restore_in_progress_ = false;
};

}  // namespace tools::remote
