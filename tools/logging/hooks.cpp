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

Status RotatingFileHook::Fire(Record& record) {
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  return file_.Write(*line);
}

Status FileDescriptorHook::Fire(Record& record) {
  Result<std::string_view> line = record.Bytes();
  if (!line.ok())
    return line.error();
  return WriteWhole(fd_, *line);
}

std::shared_ptr<Output> NewRotatingFileHook(const std::string& path) {
  return std::make_shared<RotatingFileHook>(path);
}

std::shared_ptr<Output> NewStdOutHook() {
  return std::make_shared<FileDescriptorHook>(STDOUT_FILENO);
}

}  // namespace tools::logging
