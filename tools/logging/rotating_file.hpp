// An append-only log file that is rotated when it would grow past a size limit; rotated files
// are gzip-compressed, and the oldest beyond a count or an age are deleted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/core/error.hpp"
#include "tools/core/unique_fd.hpp"

namespace tools::logging {

struct RotationPolicy {
  std::uint64_t max_size_bytes = 500ULL * 1048576ULL;
  int max_backups = 3;
  std::chrono::hours max_age = std::chrono::hours(28 * 24);
  bool compress = true;
};

// Thread-safe. The file is opened on the first write (appending to an existing one). A write
// that would make the file exceed the limit first renames it to
// "<name without extension>-YYYY-MM-DDTHH-MM-SS.mmm<extension>" (UTC) and starts a new file
// (0600; missing directories 0755). Compression and clean-up of rotated files run in a
// background thread so writers never wait for them.
class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotationPolicy policy = {});
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Writes `data` whole with one write call.
  Status Write(std::string_view data);

  // Blocks until the compression and clean-up requested so far are done.
  void WaitForMaintenance();

  // The name a file rotated at `when` gets.
  static std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

 private:
  Status OpenExistingOrNew(std::size_t write_len);
  Status OpenNew();
  Status Rotate();
  void RequestMaintenance();
  void MaintenanceLoop();
  void RemoveAndCompressBackups();

  const std::string path_;
  const RotationPolicy policy_;

  std::mutex mutex_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;

  std::mutex maintenance_mutex_;
  std::condition_variable maintenance_cv_;
  std::uint64_t maintenance_requested_ = 0;
  std::uint64_t maintenance_done_ = 0;
  bool stopping_ = false;
  std::thread maintenance_thread_;
};

}  // namespace tools::logging
