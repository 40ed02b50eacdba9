// Authorization of a request by the caller's access rights: the rights are asked of the manager
// service, kept for 30 seconds per user, and the request goes on only when one of the route's
// rules allows it; otherwise it is answered 401 {"code":0,"message":"Unauthorized"}.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/http/exchange.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/remote/manager_client.hpp"
#include "tools/types/user_access_info.hpp"

namespace tools::http::middleware {

// A rule: true lets the request through.
using AuthorizationHandler = std::function<bool(const Exchange&)>;

class AuthorizationMiddleware {
 public:
  using Option = std::function<void(AuthorizationMiddleware&)>;
  using Now = std::function<Clock::time_point()>;

  // How long the rights of a user are used before the manager is asked again.
  static constexpr std::chrono::seconds kCacheLifetime{30};
  // Users whose rights are kept at once; past it the entry closest to its end gives way.
  static constexpr std::size_t kDefaultCacheCapacity = 10000;

  // `manager` must outlive the middleware; an absent one stops the process ("is nil!").
  explicit AuthorizationMiddleware(const tools::remote::ManagerHTTPClient* manager,
                                   std::vector<Option> options = {});

  // The handler of a route guarded by `rules` (none: AuthorizeUser alone).
  HandlerFunc Authorization(std::vector<AuthorizationHandler> rules = {}) const;

  void SetLogger(tools::logging::SystemLogger logger) { logger_ = std::move(logger); }
  void SetClock(Now now) { now_ = std::move(now); }
  void SetCacheCapacity(std::size_t capacity) { capacity_ = capacity; }

 private:
  struct CachedAccess {
    tools::types::UserAccessInfo info;
    Clock::time_point expires;
  };

  void setUserAccessInfo(Exchange& ex, std::uint64_t user_id) const;
  std::optional<tools::types::UserAccessInfo> Cached(std::uint64_t user_id) const;
  void Remember(std::uint64_t user_id, const tools::types::UserAccessInfo& info) const;

  const tools::remote::ManagerHTTPClient& manager_;
  tools::logging::SystemLogger logger_;
  Now now_ = [] { return Clock::now(); };
  std::size_t capacity_ = kDefaultCacheCapacity;

  mutable std::mutex mutex_;  // guards cache_
  mutable std::map<std::uint64_t, CachedAccess> cache_;
};

AuthorizationMiddleware::Option WithAuthorizationLogger(tools::logging::SystemLogger logger);
// The clock the cache's lifetimes are measured with.
AuthorizationMiddleware::Option WithClock(AuthorizationMiddleware::Now now);
AuthorizationMiddleware::Option WithCacheCapacity(std::size_t capacity);

// A regular (not shared) caller whose rights are known.
bool AuthorizeUser(const Exchange& ex);

struct AuthorizeSharedParams {
  bool readOnly = true;
};
using AuthorizeSharedOption = std::function<void(AuthorizeSharedParams&)>;
// Lets shared callers (whose rights are known) write too.
AuthorizeSharedOption NotReadOnly();
// A shared caller whose rights are known; read-only (the default): GET requests only.
AuthorizationHandler AuthorizeShared(const std::vector<AuthorizeSharedOption>& options = {});

}  // namespace tools::http::middleware
