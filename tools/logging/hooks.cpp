#include "tools/logging/hooks.hpp"

#include <unistd.h>

#include "tools/core/fd_io.hpp"

namespace tools::logging {
namespace {

// A batch is written with one call when the file could hold it; otherwise record by record, so
// rotation still happens between records and only a record larger than the limit is refused.
Status WriteRecords(RotatingFile& file, std::uint64_t max_size_bytes, std::string_view records) {
  if (records.size() <= max_size_bytes)
    return file.Write(records);
  Status first_failure = Ok();
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::size_t length = end == std::string_view::npos ? records.size() : end + 1;
    Status st = file.Write(records.substr(0, length));
    if (!st.ok() && first_failure.ok())
      first_failure = st;
    records.remove_prefix(length);
  }
  return first_failure;
}

// Drops are not failures of the output: the outputs after it still get the record.
Status Queue(BatchingWriter& writer, Record& record) {
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  writer.Append(*line);
  return Ok();
}

}  // namespace

// The sink owns the file, so a writer thread left behind in a stalled write keeps it open.
RotatingFileHook::RotatingFileHook(std::string path, NoticeFormatter notice, RotationPolicy policy)
    : writer_(
          path,
          [file = std::make_shared<RotatingFile>(path, policy), max_size = policy.max_size_bytes](
              std::string_view records) { return WriteRecords(*file, max_size, records); },
          std::move(notice)) {}

Status RotatingFileHook::Fire(Record& record) {
  return Queue(writer_, record);
}

FileDescriptorHook::FileDescriptorHook(int fd, std::string output)
    : fd_(fd), output_(std::move(output)) {}

FileDescriptorHook::FileDescriptorHook(int fd, std::string output, NoticeFormatter notice)
    : fd_(fd),
      output_(output),
      batched_(std::make_unique<BatchingWriter>(
          output,
          // A writer thread left behind in a stalled write may outlive the hook: copies only.
          [fd, output](std::string_view records) { return WriteAll(fd, records, output); },
          std::move(notice))) {}

Status FileDescriptorHook::Fire(Record& record) {
  if (batched_)
    return Queue(*batched_, record);
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  return WriteAll(fd_, *line, output_);
}

bool FileDescriptorHook::Flush(std::chrono::steady_clock::time_point deadline) {
  return batched_ ? batched_->Flush(deadline) : true;
}

std::shared_ptr<Output> NewRotatingFileHook(const std::string& path, NoticeFormatter notice) {
  return std::make_shared<RotatingFileHook>(path, std::move(notice));
}

std::shared_ptr<Output> NewStdOutHook(NoticeFormatter notice) {
  return std::make_shared<FileDescriptorHook>(STDOUT_FILENO, kStdOutName, std::move(notice));
}

}  // namespace tools::logging
