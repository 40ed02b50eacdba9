/*
 * Calls another module at an address taken from the discovery service. Do gets the address from
 * getURL, hands it to the call, and runs restoreURL after a failure that asks for a retry.
 * restoreURL does the lookup without holding mutex_; the restore_in_progress_ flag keeps a second
 * lookup from starting, and getURL waits on restored_ until the flag is cleared.
 */
#include "tools/remote/discovery_wrapper.hpp"

#include "tools/backoff/backoff.hpp"
#include "tools/errors/service_error.hpp"

namespace tools::remote {
namespace {

constexpr std::chrono::seconds kRestoreMaxDelay{5};

}  // namespace

DiscoveryOption DiscoveryWithLogger(logging::SystemLogger logger) {
  return [logger = std::move(logger)](DiscoveryParams& p) { p.Logger = logger; };
}

DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DiscoveryParams& p) { p.Timeout = timeout; };
}

DiscoveryWrapper::DiscoveryWrapper(const DiscoveryClient& client, std::string service_name,
                                   const std::vector<DiscoveryOption>& options)
    : discovery_client_(client), service_name_(std::move(service_name)) {
  for (const DiscoveryOption& option : options)
    option(params_);
}

std::string DiscoveryWrapper::CachedBaseURL() const {
  std::lock_guard lock(mutex_);
  return cached_base_url_;
}

Status DiscoveryWrapper::Do(const Context& ctx, const ModuleCall& call) {
  std::optional<Error> last;
  // The log counts attempts from zero, so three failures show as 0/3, 1/3 and 2/3. The address is
  // looked up after the third one as well, which leaves a fresh one cached for the next caller.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto base = getURL(ctx);
    if (!base)
      return Wrap(base.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    CallOutcome outcome = call(ctx, *base);
    last = outcome.error;
    if (!outcome.error) {
      // A retry without an error repeats the call without a new lookup; if the last attempt ends
      // this way, `last` is empty and Do succeeds.
      if (!outcome.retry)
        return Ok();
      continue;
    }
    params_.Logger.ErrorfWithCtx(ctx,
                                 "tools discovery_client DiscoveryWrapper Do failed [%d/%d]: %v",
                                 attempt, kAttempts, *outcome.error);
    if (!outcome.retry)
      break;
    if (Status st = restoreURL(ctx); !st)
      return Wrap(st.error(), "tools discovery_client DiscoveryWrapper Do restoreURL failed");
  }
  if (last)
    return Wrap(*last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
  return Ok();
}

Result<std::string> DiscoveryWrapper::getURL(const Context& ctx) {
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    empty = cached_base_url_.empty();
  }
  // The mutex is released first because restoreURL locks it itself.
  if (empty) {
    if (Status st = restoreURL(ctx); !st)
      return Wrap(st.error(), "tools discovery_client DiscoveryWrapper getURL restoreURL failed");
  }
  // A lookup under way (this caller's or another's) is waited for: its answer is the address.
  {
    std::lock_guard lock(mutex_);
    if (!restore_in_progress_)
      return cached_base_url_;
  }
  // Wakes the wait below when this caller's context ends. Taking the mutex keeps the notification
  // from falling between the check of the condition and the sleep.
  const Context::Callback wake = ctx.OnDone([this] {
    std::lock_guard lock(mutex_);
    restored_.notify_all();
  });
  std::unique_lock lock(mutex_);
  restored_.wait(lock, [&] { return !restore_in_progress_ || ctx.Done(); });
  // Still in progress here means the wait ended through the context, so Err() has a value.
  if (restore_in_progress_)
    return *ctx.Err();
  return cached_base_url_;
}

Status DiscoveryWrapper::restoreURL(const Context& parent) {
  {
    std::lock_guard lock(mutex_);
    // Ok here only means that another caller is looking up; getURL then waits for that result.
    if (restore_in_progress_)
      return Ok();
    restore_in_progress_ = true;
  }
  std::optional<ContextWithCancel> limited;
  if (params_.Timeout != std::chrono::nanoseconds::zero())
    limited = WithTimeout(parent, params_.Timeout);
  const Context& ctx = limited ? limited->ctx : parent;

  std::optional<std::string> found;
  std::optional<Error> failed;
  auto backoff = NewBackoff(kRestoreMaxDelay, {BackoffWithLogger(params_.Logger)});
  // Leaves by break, not return, so that the flag is always cleared below and the waiters are
  // woken.
  for (;;) {
    auto module = discovery_client_.Discovery(ctx, service_name_);
    if (module) {
      found = module->BackURL;
      break;
    }
    params_.Logger.WarningfWithCtx(ctx, "tools discovery_client restoreURL Discovery failed: %+v",
                                   module.error());
    if (Status st = backoff->BackoffRetry(ctx); !st) {
      failed = Wrap(MakeError(BadGatewayError(service_name_ + " can't be reached")),
                    "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
      break;
    }
  }
  if (limited)
    limited->cancel();
  {
    std::lock_guard lock(mutex_);
    // A failed lookup keeps the previous address.
    if (found)
      cached_base_url_ = *found;
    restore_in_progress_ = false;
  }
  restored_.notify_all();
  if (failed)
    return *failed;
  return Ok();
}

}  // namespace tools::remote
