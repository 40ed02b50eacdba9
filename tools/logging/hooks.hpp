// The file and standard-output outputs of the system logger.
#pragma once

#include <memory>
#include <string>

#include "tools/logging/record.hpp"
#include "tools/logging/rotating_file.hpp"

namespace tools::logging {

// Writes each formatted record to a rotating file.
class RotatingFileHook : public Output {
 public:
  explicit RotatingFileHook(std::string path, RotationPolicy policy = {})
      : file_(std::move(path), policy) {}
  Status Fire(Record& record) override;
  RotatingFile& file() { return file_; }

 private:
  RotatingFile file_;
};

// Writes each formatted record to a file descriptor it does not own (standard output,
// standard error) with one write call.
class FileDescriptorHook : public Output {
 public:
  explicit FileDescriptorHook(int fd) : fd_(fd) {}
  Status Fire(Record& record) override;

 private:
  int fd_;
};

// The rotating file output used by the service: 500 MiB files, 3 backups, 28 days, gzip.
std::shared_ptr<Output> NewRotatingFileHook(const std::string& path);
std::shared_ptr<Output> NewStdOutHook();

// Writes `data` to `fd` with one write call (repeated only for what a short write left).
Status WriteWhole(int fd, std::string_view data);

}  // namespace tools::logging
