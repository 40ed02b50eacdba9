/*
 * Keeps running totals for a copy and prints them as it goes. Advance adds to the bytes of the
 * object in flight, and Copied then replaces that partial count with the object's final size. The
 * progress line has no newline, so the other printing methods first call ClearProgress to wipe it.
 */
#include "mcli/report.hpp"

#include <cstdio>

namespace mcli {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

double MiBPerSecond(std::int64_t bytes, double seconds) {
  // 10485760 bytes in 2 seconds give 5; a zero time gives 0 instead of a division by zero.
  return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
}

}  // namespace

// last_progress_ starts equal to started_, so a copy that ends within 200 ms shows no progress
// line.
Report::Report(bool progress)
    : progress_(progress), started_(std::chrono::steady_clock::now()), last_progress_(started_) {}

void Report::Advance(std::int64_t bytes) {
  moving_ += bytes;
  if (!progress_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_progress_ < kProgressInterval)
    return;
  last_progress_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const std::int64_t total = bytes_ + moving_;
  std::fprintf(stderr, "\r\033[K%lld objects, %.1f MiB, %.1f MiB/s",
               static_cast<long long>(objects_), static_cast<double>(total) / (1 << 20),
               MiBPerSecond(total, seconds));
  std::fflush(stderr);
  progress_shown_ = true;
}

void Report::ClearProgress() {
  if (progress_shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
  }
}

void Report::Copied(std::string_view from, std::string_view to, std::int64_t bytes) {
  ++objects_;
  bytes_ += bytes;
  // bytes_ already holds the whole object, so a moving_ left as it was would count it twice in the
  // next progress total.
  moving_ = 0;
  ClearProgress();
  std::printf("%.*s -> %.*s (%lld bytes)\n", static_cast<int>(from.size()), from.data(),
              static_cast<int>(to.size()), to.data(), static_cast<long long>(bytes));
  std::fflush(stdout);
}

void Report::Skipped(std::string_view what, std::string_view reason) {
  ClearProgress();
  std::fprintf(stderr, "mcli: skipped %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(reason.size()), reason.data());
}

void Report::Summary() {
  ClearProgress();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::printf("%lld objects, %lld bytes copied in %.2fs (%.1f MiB/s)\n",
              static_cast<long long>(objects_), static_cast<long long>(bytes_), seconds,
              MiBPerSecond(bytes_, seconds));
  std::fflush(stdout);
}

}  // namespace mcli
