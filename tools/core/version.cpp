/*
 * Keeps one process-wide string behind a mutex; readers get a copy, so a later store cannot change
 * what they hold.
 */
#include "tools/core/version.hpp"

#include <mutex>

namespace tools {
namespace {
std::mutex version_mu;
std::string& Stored() {
  static std::string version;
  return version;
}
}  // namespace

void SetVersion(std::string_view version) {
  std::lock_guard lock(version_mu);
  Stored() = version;
}

std::string GetVersion() {
  std::lock_guard lock(version_mu);
  return Stored().empty() ? "1.0.0" : Stored();
}

}  // namespace tools
