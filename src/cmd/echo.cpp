#include <iostream>

#include "src/cmd/commands.hpp"

namespace file_storage::cmd {

// The configuration is printed as loaded, secrets included: that is what the command is for,
// and it only ever writes to the operator's terminal.
int Echo(const config::Settings& settings, std::string_view format) {
  std::cout << "ENV prefix: " << config::kEnvPrefix
            << " \nDefault config path: " << config::kDefaultConfigPath << "\n"
            << settings.Marshal(format) << "\n"
            << std::flush;
  return 0;
}

}  // namespace file_storage::cmd
