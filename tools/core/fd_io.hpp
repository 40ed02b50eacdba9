// Blocking I/O on file descriptors: system calls retried when a signal interrupts them, and
// reads and writes that carry on after a short transfer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tools/core/error.hpp"

namespace tools {

// Calls `call` again for as long as it fails with EINTR; returns its first other result.
template <class F>
auto RetryOnEintr(F&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR)
      return result;
  }
}

// Writes all of `data` to `fd`, continuing after short writes. A failure reads
// "write <name>: <system text>" and carries the errno.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// WriteAll at `offset` (pwrite): the file position is not used and not moved.
Status WriteAllAt(int fd, std::string_view data, std::uint64_t offset, std::string_view name);

// Reads into `buffer` from `offset` until it is full or the file ends; returns the bytes read,
// fewer than the buffer only at the end of the file. A failure reads "read <name>: <system text>".
Result<std::size_t> ReadFullAt(int fd, std::span<char> buffer, std::uint64_t offset,
                               std::string_view name);

}  // namespace tools
