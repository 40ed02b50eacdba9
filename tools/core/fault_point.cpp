/*
 * Parks the calling thread for good at the fault point that the environment names.
 */
#include "tools/core/fault_point.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tools {

void FaultPoint(std::string_view name) {
  // Read once, at the first call.
  static const char* const armed = std::getenv("FS_FAULT_POINT");
  if (armed == nullptr || name != armed)
    return;
  const std::string line = "fault point " + std::string(name) + " reached\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  // pause returns after a handled signal, hence the loop.
  for (;;)
    ::pause();
}

}  // namespace tools
