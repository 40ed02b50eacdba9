// The real file-storage binary serving HTTP on a private port, with its own database and storage
// root, for end-to-end tests.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/cmd/binary.hpp"
#include "tests/db/test_database.hpp"

namespace file_storage::testing {

class ServiceInstance {
 public:
  // Starts `run --migrate` with the settings overlaid by `env` and waits until the health
  // check answers (or the process ends). The storage root is a fresh directory, and so is the
  // database unless `env` names one (QUORVANTIX_STORAGE_DATABASE_DSN): instances given the same
  // DSN and QUORVANTIX_STORAGE_STORAGE_ROOT_PATH share them. Standard output
  // goes to `stdout_fd` when it is given (Output() is then empty).
  explicit ServiceInstance(const std::map<std::string, std::string>& env = {}, int port = 0,
                           int stdout_fd = -1);
  ~ServiceInstance();

  // True once the health check answered.
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int pid() const { return binary_->pid(); }
  const std::string& storage_root() const { return root_; }
  const std::string& dir() const { return dir_; }
  // Standard output so far (the log lines).
  std::string Output() const;

  // The storage mode under test: S3 (the test store) when FS_E2E_STORAGE is "s3" (the suites are
  // registered once for each mode), else the file system.
  static bool S3Mode();
  // Stored objects by relative path (bucket "/" key), in the storage of the mode: files beneath
  // the storage root, or objects of the test store (the bucket made when missing).
  void PutStored(const std::string& rel, const std::string& content) const;
  std::optional<std::string> ReadStored(const std::string& rel) const;
  // An object, or a directory object (anything stored below rel + "/").
  bool StoredExists(const std::string& rel) const;
  // The objects of every bucket (in S3 every key, in the file system the entries of the bucket
  // directories).
  std::size_t StoredObjectCount() const;

  // Whether the process has ended (it is then reaped; Wait reports its status).
  bool Exited() { return binary_->Exited(); }
  // The log file (setting log.path).
  std::string log_path() const { return dir_ + "/service.log"; }

  // Sends `signal` and waits for the process to end.
  Outcome Stop(int signal);
  // Waits for the process to end on its own.
  Outcome Wait();

 private:
  std::unique_ptr<TestDatabase> db_;  // none when the caller gave the database
  std::string dir_;
  std::string root_;
  int port_ = 0;
  std::unique_ptr<Binary> binary_;
  bool running_ = false;
  bool ready_ = false;
};

// A TCP port nobody listens on right now.
int FreePort();

}  // namespace file_storage::testing
