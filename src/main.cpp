// The entry point of file-storage: stores the version, parses the command line, loads the
// configuration, starts the system logger and runs the sub-command.
#include <csignal>

#include "src/cmd/args.hpp"
#include "src/cmd/commands.hpp"
#include "src/cmd/migrate.hpp"
#include "src/config/config.hpp"
#include "src/di/components.hpp"
#include "tools/core/open_files_limit.hpp"
#include "tools/core/version.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/shutdown/coordinator.hpp"

namespace {

constexpr const char* kVersion = "1.20.2";

}  // namespace

int main(int argc, char** argv) {
  using namespace file_storage;
  tools::SetVersion(kVersion);
  // Before any thread exists, so that every thread inherits the mask and only the run
  // command's signal-waiting thread ever receives SIGINT and SIGTERM.
  tools::shutdown::BlockTerminationSignals();
  // A log reader or a client that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const cmd::Args args = cmd::ParseArgs(argc, argv);
  config::Settings& settings = config::Config();
  settings.Initialize(args.config);
  tools::logging::DefaultSystemLoggerInit(settings.log.path, cmd::kServiceName, settings.log.lvl);
  if (auto raised = tools::RaiseOpenFilesLimit(); !raised.ok())
    tools::logging::DefaultSystemLogger().Warnf("cmd - raising the open files limit failed: %v",
                                                raised.error());

  if (args.command != cmd::Command::kRun)
    tools::shutdown::UnblockTerminationSignals();
  switch (args.command) {
    case cmd::Command::kVersion:
      return cmd::Version();
    case cmd::Command::kEcho:
      return cmd::Echo(settings, args.echo.format);
    case cmd::Command::kMigrate: {
      di::Components components(settings);
      return cmd::Migrate(components, args.migrate);
    }
    case cmd::Command::kRun: {
      const int status = cmd::Run(settings, {args.run.migrate, args.run.force});
      // The log outputs write what they hold (or give up on a reader that stopped reading)
      // before the process ends.
      tools::logging::DefaultSystemLogger().Flush();
      return status;
    }
    default:
      return 1;
  }
}
