/*
 * Turns a level into its printed name by its position in a table; numbers from 7 up give
 * "unknown".
 */
#include "tools/logging/level.hpp"

#include <array>

namespace tools::logging {

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, kLevelCount> kNames = {
      "panic", "fatal", "error", "warning", "info", "debug", "trace"};
  auto index = static_cast<std::uint32_t>(level);
  return index < kNames.size() ? kNames[index] : "unknown";
}

}  // namespace tools::logging
