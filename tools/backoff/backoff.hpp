// The sigmoid retry backoff every retry loop waits with: about one second for the first ten
// attempts, a steep rise around the fifteenth, then a plateau at the configured maximum. The
// backoff never limits the number of attempts; a loop gives up only when its context ends.
//
//   auto backoff = tools::NewBackoff(std::chrono::seconds(15),
//                                    {tools::BackoffWithLogger(DefaultSystemLogger())});
//   while (!TryOnce(ctx))
//     if (auto st = backoff->BackoffRetry(ctx); !st) return st;
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools {

inline constexpr std::string_view kBackoffRetryingFormat = "Retrying in %s\n";

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits for the next delay or until `ctx` ends; the latter is returned as
  // "tools sigmoidBackoff BackoffRetry Done failed" wrapping the context's error.
  virtual Status BackoffRetry(const Context& ctx) = 0;
};

struct BackoffSettings {
  // Announces each delay; empty: no announcement.
  std::function<void(const Context&, std::chrono::seconds)> announce;
};
using BackoffOption = std::function<void(BackoffSettings&)>;

// Any logger with InfofWithCtx(ctx, format, args...) (the system logger, a messaging logger).
template <class Logger>
BackoffOption BackoffWithLogger(Logger logger) {
  return [logger = std::move(logger)](BackoffSettings& s) {
    s.announce = [logger](const Context& ctx, std::chrono::seconds delay) {
      logger.InfofWithCtx(ctx, kBackoffRetryingFormat, delay);
    };
  };
}

// A logger held by pointer; a null one turns the announcements off.
template <class Logger>
BackoffOption BackoffWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](BackoffSettings& s) {
    s.announce = nullptr;
    if (logger) {
      s.announce = [logger](const Context& ctx, std::chrono::seconds delay) {
        logger->InfofWithCtx(ctx, kBackoffRetryingFormat, delay);
      };
    }
  };
}

// Without a logger option, delays are announced through the structured logger's default
// instance.
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                    const std::vector<BackoffOption>& options = {});

// The delay of the call made after `attempts` earlier calls: max / (e^(-0.5 (attempts - 15)) +
// 1) + 1 seconds, truncated to whole seconds.
std::chrono::seconds SigmoidDelay(double attempts, double max_timeout_seconds);

}  // namespace tools
