/*
 * Destruction or move assignment closes the descriptor still held; a moved-from object holds -1
 * and closes nothing.
 */
#include "tools/core/unique_fd.hpp"

#include <unistd.h>

namespace tools {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

}  // namespace tools
