/*
 * Keeps this module registered with the discovery service from a background thread. Register runs
 * register_ in the caller's thread until the client reports both a registration and a passed
 * health check, then starts heartbeat, which goes back to register_ when a beat fails with
 * kServiceNotRegistered. The cancel function and the thread are changed under mutex_, while
 * heartbeat and register_ take no lock, so joining the thread with the mutex held cannot deadlock.
 */
#include "tools/remote/discovery_service.hpp"

#include "tools/backoff/backoff.hpp"

namespace tools::remote {
namespace {

constexpr std::chrono::seconds kRegisterMaxDelay{15};

}  // namespace

DiscoveryService::DiscoveryService(const DiscoveryClient& client,
                                   std::chrono::nanoseconds heartbeat_interval,
                                   logging::SystemLogger logger)
    : client_(client), heartbeat_interval_(heartbeat_interval), logger_(std::move(logger)) {}

DiscoveryService::~DiscoveryService() {
  StopHeartbeat();
}

Result<std::uint64_t> DiscoveryService::Register(const Context& ctx, const RegisterParams& params) {
  auto id = register_(ctx, params);
  if (!id)
    return id.error();
  std::lock_guard lock(mutex_);
  // A second registration replaces the first one's heartbeat.
  if (cancel_heartbeat_)
    (*cancel_heartbeat_)();
  if (heartbeat_.joinable())
    heartbeat_.join();
  // The heartbeat's context derives from the caller's, so `ctx` must live as long as the beats are
  // wanted, not just for this call.
  auto [heartbeat_ctx, cancel] = WithCancel(ctx);
  cancel_heartbeat_ = cancel;
  heartbeat_ = std::jthread(
      [this, heartbeat_ctx = heartbeat_ctx, params] { heartbeat(heartbeat_ctx, params); });
  return id;
}

Result<std::uint64_t> DiscoveryService::register_(const Context& ctx,
                                                  const RegisterParams& params) const {
  auto backoff = NewBackoff(kRegisterMaxDelay, {BackoffWithLogger(logger_)});
  // A registration whose health check fails is not accepted: after the back-off the registration
  // itself is sent again, not only the check.
  for (;;) {
    const RegisterResult registered = client_.Register(ctx, params.Address, params.RoleModel);
    if (registered.registered) {
      if (client_.HealthCheckMe(ctx))
        return registered.id;
      if (Status st = backoff->BackoffRetry(ctx); !st) {
        Error err = Wrap(st.error(),
                         "discovery_service service register HealthCheck failed: please, check "
                         "back_url");
        logger_.ErrorfWithCtx(ctx, "%v", err);
        return err;
      }
      continue;
    }
    if (Status st = backoff->BackoffRetry(ctx); !st) {
      Error err = Wrap(st.error(), "discovery_service service register BackoffRetry failed");
      logger_.ErrorfWithCtx(ctx, "%v", err);
      return err;
    }
  }
}

void DiscoveryService::heartbeat(const Context& ctx, const RegisterParams& params) const {
  auto next = Clock::now() + heartbeat_interval_;
  while (ctx.WaitUntil(next)) {
    Status st = client_.Heartbeat(ctx);
    if (!st.ok() && IsDiscoveryError(st.error(), kServiceNotRegistered)) {
      // The number of the new registration is not kept: the records keep the first one.
      if (auto id = register_(ctx, params); !id)
        logger_.WarningfWithCtx(ctx, "discovery_client client Register register failed: %v",
                                id.error());
    } else if (!st.ok()) {
      logger_.WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: %v",
                              st.error());
    }
    // Like a ticker, a beat that took longer than the period skips the ticks it missed.
    const auto now = Clock::now();
    // With a 10 s period, a beat due at 100 and finished at 125 moves `next` through 110 and 120
    // to 130. The interval must be above zero, or this loop would not end.
    do
      next += heartbeat_interval_;
    while (next <= now);
  }
}

bool DiscoveryService::Deregister(const Context& ctx, std::string_view base_url, std::uint64_t id) {
  const bool answered = client_.Deregister(ctx, base_url, id);
  if (!answered)
    logger_.ErrorfWithCtx(ctx, "discovery_service service Deregister Deregister failed");
  // Runs whether or not an answer came, so an unreachable service does not keep the thread alive.
  StopHeartbeat();
  return answered;
}

// Cancels before joining, since the join would otherwise last until the caller's context ended.
// Calling it again, or with no heartbeat started, does nothing.
void DiscoveryService::StopHeartbeat() {
  std::lock_guard lock(mutex_);
  if (cancel_heartbeat_)
    (*cancel_heartbeat_)();
  cancel_heartbeat_.reset();
  if (heartbeat_.joinable())
    heartbeat_.join();
}

}  // namespace tools::remote
