// Runs the real file-storage binary: a child process with its own environment overlay and
// captured standard output and error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace file_storage::testing {

// The settings that point the binary at the test broker of scripts/services.sh (FS_TEST_AMQP_*):
// `run` dials it at start-up.
std::map<std::string, std::string> TestBrokerSettings();

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

class Binary {
 public:
  // `dir` holds the captured output and is the child's working directory.
  explicit Binary(std::string dir);
  // Runs `program` instead of the service's binary.
  Binary(std::string dir, std::string program)
      : dir_(std::move(dir)), program_(std::move(program)) {}

  // Starts the binary; `env` entries are added to (or, with an empty value, set in) the
  // environment the child inherits.
  void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Standard output of the next Start goes to `fd` (the child gets its own copy) instead of
  // the capture file.
  void SetStdout(int fd) { stdout_fd_ = fd; }
  int pid() const { return pid_; }
  Outcome Wait();
  // Whether the child has ended; an ended child is reaped and Wait then reports its status.
  bool Exited();
  // Whether the standard output holds `text` within `limit` (polled while the child runs).
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const;

  Outcome Run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
    Start(args, env);
    return Wait();
  }

  // The binary's path: $FS_BINARY_DIR/src/app/file-storage.
  static std::string Path();
  // The directory of the binary, where mcli is built too.
  static std::string Dir();

 private:
  std::string dir_;
  std::string program_;
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> wait_status_;  // set once the child is reaped
};

}  // namespace file_storage::testing
