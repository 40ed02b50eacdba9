/*
 * Lifts the soft descriptor limit to the hard one when they differ; a failed system call comes
 * back as an error with its errno.
 */
#include "tools/core/open_files_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace tools {

Result<std::uint64_t> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Error::FromErrno(errno, "getrlimit", "RLIMIT_NOFILE");
  if (limit.rlim_cur != limit.rlim_max) {
    // Raising the soft limit this far needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return Error::FromErrno(errno, "setrlimit", "RLIMIT_NOFILE");
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tools
