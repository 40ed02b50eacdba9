// The command line: sub-commands run, migrate, echo and version, and the global --config.
#pragma once

#include <string>
#include <string_view>

namespace file_storage::cmd {

enum class Command { kRun, kMigrate, kEcho, kVersion };

struct RunArgs {
  bool migrate = false;
  bool force = false;
};

struct MigrateArgs {
  bool down = false;
  // Empty: the program version.
  std::string version;
};

struct EchoArgs {
  std::string format;
};

struct Args {
  // Resolved to an absolute path; empty when the flag is absent.
  std::string config;
  Command command = Command::kVersion;
  RunArgs run;
  MigrateArgs migrate;
  EchoArgs echo;
};

// Parses the command line. --help prints the help and ends the process with status 0; a parse
// error writes "file-storage: error: <reason>" to standard error and ends it with status 1.
Args ParseArgs(int argc, const char* const* argv);

// An absolute path is kept, "~/" is replaced by $HOME, anything else is made absolute against
// the current working directory.
std::string ResolvePath(std::string_view path);

}  // namespace file_storage::cmd
