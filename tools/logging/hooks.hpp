// The file and standard-output outputs of the system logger. Both queue the formatted record
// and write in batches from their own thread (BatchingWriter): a record reaches the file within
// a few milliseconds, Flush waits for it, and a write failure is reported on standard error.
// Standard error is written at once.
#pragma once

#include <memory>
#include <string>

#include "tools/logging/batching_writer.hpp"
#include "tools/logging/record.hpp"
#include "tools/logging/rotating_file.hpp"

namespace tools::logging {

// Appends formatted records to a rotating file.
class RotatingFileHook : public Output {
 public:
  explicit RotatingFileHook(std::string path, RotationPolicy policy = {});
  Status Fire(Record& record) override;
  void Flush() override { writer_.Flush(); }

 private:
  Status WriteRecords(std::string_view records);

  const std::uint64_t max_size_bytes_;
  RotatingFile file_;
  BatchingWriter writer_;  // last: stopped, with what is left written, before the file closes
};

// Writes formatted records to a file descriptor it does not own (standard output, standard
// error), each record or each batch with one write call.
class FileDescriptorHook : public Output {
 public:
  enum class Delivery {
    kImmediate,  // written before Fire returns
    kBatched,    // queued and written in batches by a BatchingWriter
  };
  FileDescriptorHook(int fd, Delivery delivery);
  Status Fire(Record& record) override;
  void Flush() override;

 private:
  const int fd_;
  std::unique_ptr<BatchingWriter> batched_;
};

// The rotating file output used by the service: 500 MiB files, 3 backups, 28 days, gzip.
std::shared_ptr<Output> NewRotatingFileHook(const std::string& path);
std::shared_ptr<Output> NewStdOutHook();

// Writes `data` to `fd` with one write call (repeated only for what a short write left).
Status WriteWhole(int fd, std::string_view data);

}  // namespace tools::logging
