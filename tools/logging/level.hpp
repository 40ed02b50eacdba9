// The seven record levels of the logging toolkit and their printed names.
#pragma once

#include <cstdint>
#include <string_view>

namespace tools::logging {

// A record is written when its number is less than or equal to the logger's threshold.
enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

inline constexpr std::uint32_t kLevelCount = 7;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

}  // namespace tools::logging
