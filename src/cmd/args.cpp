/*
 * Turns the command line into an Args value. ParseArgs declares the sub-commands and ties their
 * options to fields of a local Args, so parsing fills it directly; afterwards it resolves the
 * config path and records which sub-command was seen. Help and parse errors end the process here,
 * so a caller only ever receives a complete result.
 */
#include "src/cmd/args.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

namespace file_storage::cmd {
namespace {

constexpr const char* kProgramName = "file-storage";
constexpr const char* kHelpFlag = "-h,--help";
constexpr const char* kHelpText = "Show context-sensitive help.";

// The returned pointer belongs to `app` and is valid only while `app` lives.
CLI::App* AddCommand(CLI::App& app, const char* name, const char* help) {
  CLI::App* sub = app.add_subcommand(name, help);
  sub->set_help_flag(kHelpFlag, kHelpText);
  // Global flags (--config) may follow the sub-command.
  sub->fallthrough();
  return sub;
}

}  // namespace

std::string ResolvePath(std::string_view path) {
  // An empty path stays empty, so an absent --config does not turn into the working directory.
  if (path.empty() || path.front() == '/')
    return std::string(path);
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // Dropping only the tilde keeps the slash: with HOME=/home/u, "~/a.yaml" gives
    // "/home/u/a.yaml".
    return std::string(home != nullptr ? home : "") + std::string(path.substr(1));
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Dots are folded by text alone, without following links: "../etc/c.yaml" in /srv/app gives
  // "/srv/etc/c.yaml".
  return (cwd / path).lexically_normal().string();
}

Args ParseArgs(int argc, const char* const* argv) {
  Args args;
  CLI::App app("", kProgramName);
  app.set_help_flag(kHelpFlag, kHelpText);
  // Exactly one sub-command is needed; none at all is a parse error.
  app.require_subcommand(1);
  app.add_option("--config", args.config, "Config path");

  CLI::App* run = AddCommand(app, "run", "Run server");
  run->add_flag("--migrate", args.run.migrate, "Migrate on startup to current build version");
  run->add_flag("--force", args.run.force, "Force start despite installation errors");

  CLI::App* migrate = AddCommand(app, "migrate", "Migrate db");
  migrate->add_flag("--down", args.migrate.down, "Whether to perform downgrade with this command");
  migrate->add_option("--version", args.migrate.version,
                      "Version to migrate, defaults to application version");

  CLI::App* echo = AddCommand(app, "echo", "echo config");
  echo->add_option("--format", args.echo.format, "What format to use for output: env/yaml/json");

  CLI::App* version = AddCommand(app, "version", "Version");

  // CallForHelp derives from ParseError, so its handler must come first, or --help would end with
  // status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::string reason = e.what();
    // Line breaks become spaces to keep the error on one line.
    for (auto& c : reason)
      c = c == '\n' ? ' ' : c;
    std::cerr << kProgramName << ": error: " << reason << std::endl;
    std::exit(1);
  }

  args.config = ResolvePath(args.config);
  if (run->parsed())
    args.command = Command::kRun;
  else if (migrate->parsed())
    args.command = Command::kMigrate;
  else if (echo->parsed())
    args.command = Command::kEcho;
  else if (version->parsed())
    args.command = Command::kVersion;
  return args;
}

}  // namespace file_storage::cmd
