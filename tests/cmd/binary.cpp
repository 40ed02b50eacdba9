/*
 * Starts a program as a child process, gathers what it prints and reports how it ended. Start
 * builds the argument and environment arrays, redirects the two output streams and spawns the
 * child; WaitForOutput polls the captured text while it runs; Exited and Wait collect its status.
 * Those two share wait_status_, because a child can be reaped only once. Start has to come before
 * the others, as it sets the process id they wait on.
 */
#include "tests/cmd/binary.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace file_storage::testing {

// A variable that is unset yields an empty value, and its entry is still passed on to the child.
std::map<std::string, std::string> TestBrokerSettings() {
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  return {{"QUORVANTIX_STORAGE_RABBIT_MQ_HOST", env("FS_TEST_AMQP_HOST")},
          {"QUORVANTIX_STORAGE_RABBIT_MQ_PORT", env("FS_TEST_AMQP_PORT")},
          {"QUORVANTIX_STORAGE_RABBIT_MQ_USER", env("FS_TEST_AMQP_USER")},
          {"QUORVANTIX_STORAGE_RABBIT_MQ_PASSWORD", env("FS_TEST_AMQP_PASSWORD")}};
}
namespace {

// A file that cannot be opened reads as empty text, so polling may begin before the child's output
// file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Binary::Binary(std::string dir) : Binary(std::move(dir), Path()) {}

std::string Binary::Dir() {
  const char* dir = std::getenv("FS_BINARY_DIR");
  if (dir == nullptr)
    throw std::runtime_error("FS_BINARY_DIR is not set");
  return std::string(dir) + "/src/app";
}

std::string Binary::Path() {
  return Dir() + "/file-storage";
}

void Binary::Start(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  // argv_store and env_store own the text that the pointer arrays below refer to; both must stay
  // unchanged until posix_spawn returns.
  std::vector<std::string> argv_store{program_};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
    merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's value wins for a name present in both.
  for (const auto& [k, v] : env)
    merged[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : merged)
    env_store.push_back(k + "=" + v);

  std::vector<char*> argv, envp;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  // posix_spawn finds the end of both arrays by a null pointer.
  argv.push_back(nullptr);
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd_ >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd_, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. The capture files are opened before the
  // directory changes, so a relative dir_ is still resolved against the parent's working
  // directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0)
    throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
}

bool Binary::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks before checking the deadline, so even a zero limit gets one look. Only the capture
    // file is read; output redirected with SetStdout is not seen here.
    if (ReadAll(dir_ + "/stdout").find(text) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Binary::Exited() {
  int wstatus = 0;
  // WNOHANG makes waitpid return 0 while the child runs. Once a status is stored the call is
  // skipped, since the id of a reaped child may be reused.
  if (!wait_status_ && ::waitpid(pid_, &wstatus, WNOHANG) == pid_)
    wait_status_ = wstatus;
  return wait_status_.has_value();
}

Outcome Binary::Wait() {
  if (!wait_status_) {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    wait_status_ = wstatus;
  }
  Outcome o;
  // The exit code exists only after a normal exit; death by a signal is reported as -1.
  o.status = WIFEXITED(*wait_status_) ? WEXITSTATUS(*wait_status_) : -1;
  o.out = ReadAll(dir_ + "/stdout");
  o.err = ReadAll(dir_ + "/stderr");
  return o;
}

}  // namespace file_storage::testing
