// What a copy tells its user: one line per copied object on standard output, a summary with the
// bytes and the time, and on a terminal a progress line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace mcli {

class Report {
 public:
  // `progress`: keep a progress line up to date on standard error (a terminal).
  explicit Report(bool progress);

  // Bytes of the object under way have moved.
  void Advance(std::int64_t bytes);
  void Copied(std::string_view from, std::string_view to, std::int64_t bytes);
  // An entry left out, with the reason (standard error).
  void Skipped(std::string_view what, std::string_view reason);
  // "<N> objects, <B> bytes copied in <T>s (<R> MiB/s)".
  void Summary();

 private:
  void ClearProgress();

  bool progress_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_progress_;
  std::int64_t objects_ = 0;
  std::int64_t bytes_ = 0;   // of the objects copied
  std::int64_t moving_ = 0;  // of the object under way
  bool progress_shown_ = false;
};

}  // namespace mcli
