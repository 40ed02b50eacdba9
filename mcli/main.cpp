// mcli: a small S3 command-line client over the service's own S3 client. It keeps named
// aliases for stores, makes buckets and copies folders to and from buckets; the storage
// migration of file-storage runs it as a child process.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "mcli/config_store.hpp"
#include "mcli/copy.hpp"
#include "mcli/location.hpp"
#include "mcli/report.hpp"
#include "src/s3/client.hpp"
#include "tools/core/context.hpp"

namespace mcli {
namespace {

constexpr const char* kHelpFlag = "-h,--help";
constexpr const char* kHelpText = "Show this help and exit.";

// Returns the exit status, so that a command can report and leave in one statement.
int Fail(const std::string& reason) {
  std::cerr << "mcli: " << reason << std::endl;
  return 1;
}

int Fail(const tools::Error& err) {
  return Fail(err.Text());
}

// Reads the alias afresh and rebuilds its options, so a file edited by hand passes the same URL
// check as one written by Set.
tools::Result<file_storage::s3::Client> ClientFor(const ConfigStore& store,
                                                  const std::string& alias) {
  auto found = store.Get(alias);
  if (!found.ok())
    return found.error();
  auto options = ClientOptionsFor(*found);
  if (!options.ok())
    return options.error();
  return file_storage::s3::Client::New(std::move(*options));
}

int AliasSet(const ConfigStore& store, const std::string& name, const Alias& alias) {
  if (tools::Status saved = store.Set(name, alias); !saved)
    return Fail(saved.error());
  // Only the name and URL are printed; the keys stay out of the output.
  std::cout << "Added alias " << name << " for " << alias.url << std::endl;
  return 0;
}

int MakeBucket(const tools::Context& ctx, const ConfigStore& store, const std::string& target) {
  auto location = ParseRemote(target, store);
  if (!location.ok())
    return Fail(location.error());
  // ParseRemote has trimmed the slashes, so "store/data/" is accepted while "store/data/x" is
  // refused.
  if (!location->prefix.empty())
    return Fail(target + " names a folder in a bucket: mb takes ALIAS/BUCKET");
  auto client = ClientFor(store, location->alias);
  if (!client.ok())
    return Fail(client.error());
  if (tools::Status made = client->MakeBucket(ctx, location->bucket); !made) {
    // An existing bucket is still a failure with status 1, but with a message of its own that a
    // calling process or user can tell from other errors.
    if (file_storage::s3::IsBucketExists(made.error()))
      return Fail("bucket " + target + " already exists");
    return Fail(tools::Wrap(made.error(), "make bucket " + target));
  }
  std::cout << "Bucket created: " << target << std::endl;
  return 0;
}

// Works out the direction from the two arguments: exactly one must be a store location. Every
// check on them comes before the client is made, so a wrong command line sends no request.
int Copy(const tools::Context& ctx, const ConfigStore& store, bool recursive,
         const std::string& source, const std::string& target) {
  if (!recursive)
    return Fail("cp copies folders only: add --recursive");
  auto from = ParseLocation(source, store);
  if (!from.ok())
    return Fail(from.error());
  auto to = ParseLocation(target, store);
  if (!to.ok())
    return Fail(to.error());
  if (from->remote && to->remote)
    return Fail("copies between stores are not supported");
  // Neither argument begins with a defined alias, so this branch always fails; it only looks for
  // the most useful message.
  if (!from->remote && !to->remote) {
    // The side meant as the store is the one that does not exist here.
    const std::string& meant = std::filesystem::exists(source) ? target : source;
    // Called for its error alone. If the source folder exists and the target is "stor/data", the
    // user reads that alias "stor" is not defined.
    if (auto remote = ParseRemote(meant, store); !remote.ok())
      return Fail(remote.error());
    return Fail("neither " + source + " nor " + target + " names a store");
  }
  const Location& remote = from->remote ? *from : *to;
  auto client = ClientFor(store, remote.alias);
  if (!client.ok())
    return Fail(client.error());
  // isatty gives 1 only for a terminal, so the report is told false when stderr goes to a file or
  // a pipe.
  Report report(::isatty(STDERR_FILENO) == 1);
  const tools::Status copied =
      from->remote ? CopyDown(ctx, *client, from->bucket, from->prefix, to->path, report)
                   : CopyUp(ctx, *client, from->path, to->bucket, to->prefix, report);
  // A failed copy returns before the summary, so the summary stands for a complete copy only.
  if (!copied)
    return Fail(tools::Wrap(copied.error(), "copy " + source + " to " + target + " failed"));
  report.Summary();
  return 0;
}

}  // namespace
}  // namespace mcli

// Sets up signals first, then parses the command line, then runs exactly one command. The exit
// status is 0 for success or help and 1 for any failure, including a command line that does not
// parse.
int main(int argc, char** argv) {
  using namespace mcli;
  // SIGINT and SIGTERM end the work under way through the context (an upload in parts is then
  // aborted at the store) instead of killing the process in the middle of it.
  sigset_t stop_signals;
  // Blocked before any thread starts, because new threads inherit the mask. A thread that left
  // these signals open could take one with its default action, which ends the process, and sigwait
  // needs them blocked as well.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The commands that talk to a store get this context, so one cancel reaches whichever of them is
  // running.
  const tools::ContextWithCancel root = tools::WithCancel(tools::Context::Background());
  // Waits for a single signal and passes its name on as the reason for the cancel. It is detached
  // because a run without signals would never let a join return.
  std::thread([&stop_signals, cancel = root.cancel] {
    int signal = 0;
    if (sigwait(&stop_signals, &signal) == 0)
      cancel(tools::Error(std::string("interrupted by ") + ::strsignal(signal)));
  }).detach();

  CLI::App app("A small S3 client: aliases for stores, buckets, recursive copies.", "mcli");
  app.set_help_flag(kHelpFlag, kHelpText);
  // Exactly one subcommand must be given, which is what lets the end of main treat cp as the
  // remaining case.
  app.require_subcommand(1);
  std::string config_dir_flag;
  app.add_option(
      "--config-dir", config_dir_flag,
      std::string("Directory of config.json (default: $") + kConfigDirVariable + ", else ~/.mcli)");

  CLI::App* alias = app.add_subcommand("alias", "Manage aliases of stores");
  alias->set_help_flag(kHelpFlag, kHelpText);
  alias->require_subcommand(1);
  // Lets options unknown to the subcommand be tried on its parent, so --config-dir may also follow
  // the subcommand.
  alias->fallthrough();
  CLI::App* alias_set = alias->add_subcommand(
      "set",
      "Define or replace an alias: NAME URL ACCESS_KEY SECRET_KEY (nothing is checked "
      "over the network)");
  alias_set->set_help_flag(kHelpFlag, kHelpText);
  alias_set->fallthrough();
  std::string alias_name;
  // The parser keeps references to these variables and fills them during parse, so they must live
  // at least until then.
  Alias alias_value;
  alias_set->add_option("NAME", alias_name, "Alias name (letters, digits, - _ .)")->required();
  alias_set->add_option("URL", alias_value.url, "http(s)://host:port/ of the store")->required();
  alias_set->add_option("ACCESS_KEY", alias_value.access_key, "Access key")->required();
  alias_set->add_option("SECRET_KEY", alias_value.secret_key, "Secret key")->required();

  CLI::App* mb = app.add_subcommand("mb", "Make a bucket: ALIAS/BUCKET");
  mb->set_help_flag(kHelpFlag, kHelpText);
  mb->fallthrough();
  std::string mb_target;
  mb->add_option("TARGET", mb_target, "ALIAS/BUCKET")->required();

  CLI::App* cp = app.add_subcommand(
      "cp", "Copy a folder to ALIAS/BUCKET[/PREFIX], or ALIAS/BUCKET[/PREFIX] to a folder");
  cp->set_help_flag(kHelpFlag, kHelpText);
  cp->fallthrough();
  bool recursive = false;
  std::string source;
  std::string target;
  // The parser accepts cp without this flag; Copy refuses it, with a message that says what to
  // add.
  cp->add_flag("-r,--recursive", recursive, "Copy everything below SOURCE (required)");
  cp->add_option("SOURCE", source, "Local folder or ALIAS/BUCKET[/PREFIX]")->required();
  cp->add_option("TARGET", target, "ALIAS/BUCKET[/PREFIX] or local folder")->required();

  // CallForHelp derives from ParseError, so it must be caught first, or a request for help would
  // end as a failure with status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The innermost command is asked first: for "alias set --help" both `alias_set` and `alias`
    // count as parsed, and the help of "set" is the one wanted.
    std::cout << (alias_set->parsed() ? alias_set->help()
                  : alias->parsed()   ? alias->help()
                  : mb->parsed()      ? mb->help()
                  : cp->parsed()      ? cp->help()
                                      : app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  // Resolved only after parsing, so help works even where HOME is not set.
  auto dir = ConfigDir(config_dir_flag);
  if (!dir.ok())
    return Fail(dir.error());
  const ConfigStore store(*dir);
  if (alias_set->parsed())
    return AliasSet(store, alias_name, alias_value);
  if (mb->parsed())
    return MakeBucket(root.ctx, store, mb_target);
  // Neither "alias set" nor "mb" was parsed, and one subcommand is required, so this is cp.
  return Copy(root.ctx, store, recursive, source, target);
}
