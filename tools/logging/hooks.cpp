#include "tools/logging/hooks.hpp"

#include <unistd.h>

#include <cerrno>

namespace tools::logging {

Status WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error::FromErrno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

RotatingFileHook::RotatingFileHook(std::string path, RotationPolicy policy)
    : max_size_bytes_(policy.max_size_bytes),
      file_(std::move(path), policy),
      writer_([this](std::string_view records) { return WriteRecords(records); }) {}

Status RotatingFileHook::Fire(Record& record) {
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  writer_.Append(*line);
  return Ok();
}

// A batch is written with one call when the file could hold it; otherwise record by record, so
// rotation still happens between records and only a record larger than the limit is refused.
Status RotatingFileHook::WriteRecords(std::string_view records) {
  if (records.size() <= max_size_bytes_)
    return file_.Write(records);
  Status first_failure = Ok();
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::size_t length = end == std::string_view::npos ? records.size() : end + 1;
    Status st = file_.Write(records.substr(0, length));
    if (!st.ok() && first_failure.ok())
      first_failure = st;
    records.remove_prefix(length);
  }
  return first_failure;
}

FileDescriptorHook::FileDescriptorHook(int fd, Delivery delivery) : fd_(fd) {
  if (delivery == Delivery::kBatched)
    batched_ = std::make_unique<BatchingWriter>(
        [fd](std::string_view records) { return WriteWhole(fd, records); });
}

Status FileDescriptorHook::Fire(Record& record) {
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  if (!batched_)
    return WriteWhole(fd_, *line);
  batched_->Append(*line);
  return Ok();
}

void FileDescriptorHook::Flush() {
  if (batched_)
    batched_->Flush();
}

std::shared_ptr<Output> NewRotatingFileHook(const std::string& path) {
  return std::make_shared<RotatingFileHook>(path);
}

std::shared_ptr<Output> NewStdOutHook() {
  return std::make_shared<FileDescriptorHook>(STDOUT_FILENO,
                                              FileDescriptorHook::Delivery::kBatched);
}

}  // namespace tools::logging
