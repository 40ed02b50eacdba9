// The file and standard-output outputs of the system logger. Both queue the formatted record
// and write in batches from their own thread (BatchingWriter): a record reaches the file within
// a few milliseconds, Flush waits for it (up to a deadline), a full queue drops records for that
// output only, and a write failure is reported on standard error. Standard error is written at
// once.
#pragma once

#include <memory>
#include <string>

#include "tools/logging/batching_writer.hpp"
#include "tools/logging/record.hpp"
#include "tools/logging/rotating_file.hpp"

namespace tools::logging {

// Appends formatted records to a rotating file. The output is named by the file's path.
class RotatingFileHook : public Output {
 public:
  RotatingFileHook(std::string path, NoticeFormatter notice, RotationPolicy policy = {});
  Status Fire(Record& record) override;
  bool Flush(std::chrono::steady_clock::time_point deadline) override {
    return writer_.Flush(deadline);
  }

 private:
  BatchingWriter writer_;
};

// Writes formatted records to a file descriptor it does not own (standard output, standard
// error), each record or each batch with one write call (repeated only for what a short write
// left). A failed write is reported with the output's name.
class FileDescriptorHook : public Output {
 public:
  // Writes each record before Fire returns.
  FileDescriptorHook(int fd, std::string output);
  // Queues records for a BatchingWriter named `output`.
  FileDescriptorHook(int fd, std::string output, NoticeFormatter notice);
  Status Fire(Record& record) override;
  bool Flush(std::chrono::steady_clock::time_point deadline) override;

 private:
  const int fd_;
  const std::string output_;
  std::unique_ptr<BatchingWriter> batched_;
};

// The name of the standard-output output in drop counts and reports.
inline constexpr const char* kStdOutName = "stdout";

// The rotating file output used by the service (500 MiB files, 3 backups, 28 days, gzip) and
// the standard-output output; `notice` formats their reports of dropped records.
std::shared_ptr<Output> NewRotatingFileHook(const std::string& path, NoticeFormatter notice);
std::shared_ptr<Output> NewStdOutHook(NoticeFormatter notice);

}  // namespace tools::logging
