// Reading what a log output wrote into a pipe, for tests that stall and then drain it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tools::logging::testing {

// Reads the non-blocking `fd` until `needle` and the rest of the line it ends on have arrived, or
// `limit` has passed; returns everything read. A line is only looked at whole: a read may end
// anywhere in it.
inline std::string ReadUntil(int fd, std::string_view needle, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto arrived = [&](const std::string& out) {
    const std::size_t at = out.find(needle);
    return at != std::string::npos && out.find('\n', at + needle.size() - 1) != std::string::npos;
  };
  std::string out;
  char buf[65536];
  while (!arrived(out) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tools::logging::testing
