/*
 * Prints the version on standard output and returns 0 as the status.
 */
#include <iostream>

#include "src/cmd/commands.hpp"
#include "tools/core/version.hpp"

namespace file_storage::cmd {

int Version() {
  std::cout << "Version: " << tools::GetVersion() << "\n" << std::flush;
  return 0;
}

}  // namespace file_storage::cmd
