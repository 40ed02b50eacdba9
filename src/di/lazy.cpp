/*
 * Ends the process with a message; std::exit does not unwind the stack.
 */
#include "src/di/lazy.hpp"

#include <cstdlib>
#include <iostream>

namespace file_storage::di {

void StopProcess(std::string_view text) {
  std::cerr << text << std::endl;
  std::exit(1);
}

}  // namespace file_storage::di
