#include "tools/backoff/backoff.hpp"

#include <cmath>
#include <thread>

#include "tools/logging/system_logger.hpp"

namespace tools {
namespace {

constexpr double kE = 2.718281828459045;
// Steepness of the curve and the attempt number at its midpoint.
constexpr double kSteepness = 0.5;
constexpr double kMidpoint = 15;

// Not synchronised: one backoff belongs to one retry loop.
class SigmoidBackoff final : public Backoff {
 public:
  SigmoidBackoff(double max_timeout_seconds, BackoffSettings settings)
      : max_timeout_(max_timeout_seconds), settings_(std::move(settings)) {}

  Status BackoffRetry(const Context& ctx) override {
    const std::chrono::seconds delay = SigmoidDelay(attempts_, max_timeout_);
    attempts_ += 1;
    if (settings_.announce) {
      // The wait must not depend on the logger, which may block on its outputs.
      std::thread([announce = settings_.announce, ctx, delay] { announce(ctx, delay); }).detach();
    }
    if (!ctx.WaitFor(delay)) {
      if (auto err = ctx.Err())
        return Wrap(*err, "tools sigmoidBackoff BackoffRetry Done failed");
    }
    return Ok();
  }

 private:
  double attempts_ = 0;
  double max_timeout_;
  BackoffSettings settings_;
};

}  // namespace

std::chrono::seconds SigmoidDelay(double attempts, double max_timeout_seconds) {
  const double x = std::pow(kE, -kSteepness * (attempts - kMidpoint));
  return std::chrono::seconds(static_cast<std::int64_t>(max_timeout_seconds / (x + 1) + 1));
}

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                    const std::vector<BackoffOption>& options) {
  BackoffSettings settings;
  settings.announce = [](const Context& ctx, std::chrono::seconds delay) {
    logging::StandardLogger().InfofWithCtx(ctx, kBackoffRetryingFormat, delay);
  };
  for (const auto& option : options)
    option(settings);
  return std::make_unique<SigmoidBackoff>(std::chrono::duration<double>(max_timeout).count(),
                                          std::move(settings));
}

}  // namespace tools
