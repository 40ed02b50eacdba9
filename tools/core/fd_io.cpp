/*
 * Moves whole buffers through descriptors by looping over system calls that may transfer only part
 * of them. Each loop advances by the count returned, and the first failure ends it as an error
 * carrying the errno, without telling how much was already transferred.
 */
#include "tools/core/fd_io.hpp"

#include <sys/types.h>
#include <unistd.h>

namespace tools {

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0)
      return Error::FromErrno(errno, "write", name);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status WriteAllAt(int fd, std::string_view data, std::uint64_t offset, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
    if (n < 0)
      return Error::FromErrno(errno, "write", name);
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset moves with the data: 100 bytes at 4096 with a short write of 60 continue with 40
    // at 4156.
    offset += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Result<std::size_t> ReadFullAt(int fd, std::span<char> buffer, std::uint64_t offset,
                               std::string_view name) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd, buffer.data() + done, buffer.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0)
      return Error::FromErrno(errno, "read", name);
    // Zero means end of file, which is a success with a smaller count.
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace tools
