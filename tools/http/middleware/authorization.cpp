/*
 * Guards routes by the caller's access rights. The handler from Authorization takes the identity
 * that the authentication step left in the exchange, puts that user's rights beside it from the
 * cache or the manager, and then tries the rules, which are given the same exchange. The first
 * rule that agrees continues the chain; if none does, Reject answers. Requests share the cache,
 * which is touched only under the mutex.
 */
#include "tools/http/middleware/authorization.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/http/middleware/authentication.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::http::middleware {
namespace {

const tools::types::AuthenticationInfo* Caller(const Exchange& ex) {
  return ex.GetAs<tools::types::AuthenticationInfo>(tools::types::kAuthenticationInfoKey);
}

bool HasAccessInfo(const Exchange& ex) {
  return ex.Get(tools::types::kUserAccessInfoKey) != nullptr;
}

}  // namespace

// The null check sits in the initializer because a reference member must be bound there, before
// the constructor body runs.
AuthorizationMiddleware::AuthorizationMiddleware(const tools::remote::ManagerHTTPClient* manager,
                                                 std::vector<Option> options)
    : manager_([manager]() -> const tools::remote::ManagerHTTPClient& {
        if (manager == nullptr) {
          std::fputs("is nil!\n", stderr);
          std::exit(1);
        }
        return *manager;
      }()),
      logger_(tools::logging::StandardLogger()) {
  // The setters do not lock, so options belong here, before requests are served.
  for (auto& option : options)
    option(*this);
}

HandlerFunc AuthorizationMiddleware::Authorization(std::vector<AuthorizationHandler> rules) const {
  if (rules.empty())
    rules.push_back(AuthorizeUser);
  // The closure holds `this`, so the middleware must outlive the handler.
  return [this, rules = std::move(rules)](Exchange& ex) {
    if (const auto* caller = Caller(ex))
      setUserAccessInfo(ex, caller->Id);
    for (const AuthorizationHandler& rule : rules) {
      if (rule(ex)) {
        ex.Next();
        return;
      }
    }
    Reject(ex);
  };
}

// When the manager fails, nothing is stored or cached, so rules that need the rights refuse and
// the user's next request asks again.
void AuthorizationMiddleware::setUserAccessInfo(Exchange& ex, std::uint64_t user_id) const {
  if (auto cached = Cached(user_id)) {
    ex.Set(tools::types::kUserAccessInfoKey, *cached);
    return;
  }
  // Asked without holding the mutex, so a slow answer does not block other users; simultaneous
  // requests for one user may each ask.
  auto answer = manager_.GetUserAccess(ex.context(), user_id);
  if (!answer) {
    logger_.WithError(answer.error())
        .ErrorfWithCtx(ex.context(),
                       "tools middleware AuthorizationMiddleware AuthorizationShared GetUserAccess "
                       "failed");
    return;
  }
  ex.Set(tools::types::kUserAccessInfoKey, answer->UserAccessInfo);
  Remember(user_id, answer->UserAccessInfo);
}

std::optional<tools::types::UserAccessInfo> AuthorizationMiddleware::Cached(
    std::uint64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(user_id);
  if (it == cache_.end())
    return std::nullopt;
  // The end is exclusive: rights kept at second 100 expire at 130 and are not used at 130 itself.
  if (now_() >= it->second.expires) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.info;
}

void AuthorizationMiddleware::Remember(std::uint64_t user_id,
                                       const tools::types::UserAccessInfo& info) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  // A user already present is overwritten without growing the map, so only a new one needs room.
  // Expired entries go first; the earliest to expire is dropped only if the map is still full.
  if (cache_.size() >= capacity_ && !cache_.contains(user_id)) {
    std::erase_if(cache_, [now](const auto& entry) { return now >= entry.second.expires; });
    if (cache_.size() >= capacity_) {
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      }));
    }
  }
  cache_.insert_or_assign(user_id, CachedAccess{info, now + kCacheLifetime});
}

AuthorizationMiddleware::Option WithAuthorizationLogger(tools::logging::SystemLogger logger) {
  return [logger = std::move(logger)](AuthorizationMiddleware& m) { m.SetLogger(logger); };
}

AuthorizationMiddleware::Option WithClock(AuthorizationMiddleware::Now now) {
  return [now = std::move(now)](AuthorizationMiddleware& m) { m.SetClock(now); };
}

AuthorizationMiddleware::Option WithCacheCapacity(std::size_t capacity) {
  return [capacity](AuthorizationMiddleware& m) { m.SetCacheCapacity(capacity); };
}

bool AuthorizeUser(const Exchange& ex) {
  const auto* caller = Caller(ex);
  return HasAccessInfo(ex) && caller != nullptr && !caller->Shared;
}

AuthorizeSharedOption NotReadOnly() {
  return [](AuthorizeSharedParams& p) { p.readOnly = false; };
}

AuthorizationHandler AuthorizeShared(const std::vector<AuthorizeSharedOption>& options) {
  AuthorizeSharedParams params;
  for (const auto& option : options)
    option(params);
  return [params](const Exchange& ex) {
    if (!HasAccessInfo(ex))
      return false;
    // The comparison is exact, so HEAD is refused like POST.
    if (params.readOnly && ex.request().Method() != "GET")
      return false;
    const auto* caller = Caller(ex);
    return caller != nullptr && caller->Shared;
  };
}

}  // namespace tools::http::middleware
