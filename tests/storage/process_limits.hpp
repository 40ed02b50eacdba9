// Limits of the test process for a scope: a lowered open-files limit, and file permissions that
// bind even a root test run.
#pragma once

#include <dirent.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

namespace file_storage::testing {

// The descriptors this process has open.
inline std::set<int> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    throw std::runtime_error("cannot list /proc/self/fd");
  std::set<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
      fds.insert(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return fds;
}

// Lowers the soft limit on open descriptors for its lifetime (the hard limit stays, so the old
// limit can always be restored).
class SoftFdLimit {
 public:
  explicit SoftFdLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
      throw std::runtime_error("getrlimit failed");
    const rlimit lowered{soft, saved_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
      throw std::runtime_error("setrlimit failed");
  }
  // Room for exactly `spare` more descriptors than are open now: new descriptors take the
  // lowest free numbers, and the limit is the number of the first one past the spare ones.
  static SoftFdLimit Spare(int spare) {
    const std::set<int> open = OpenFds();
    int limit = 0;
    for (int free = 0; open.contains(limit) || free < spare; ++limit)
      free += open.contains(limit) ? 0 : 1;
    return SoftFdLimit(static_cast<rlim_t>(limit));
  }
  SoftFdLimit(const SoftFdLimit&) = delete;
  SoftFdLimit& operator=(const SoftFdLimit&) = delete;
  ~SoftFdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Drops, for the calling thread and its lifetime, the capabilities that let root read and
// search any directory, so that permission bits (chmod 000) bind the thread as they bind other
// users. They stay permitted and come back at the end.
class FileAccessChecked {
 public:
  FileAccessChecked() {
    if (::syscall(SYS_capget, &header_, saved_) != 0)
      throw std::runtime_error("capget failed");
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, dropped) != 0)
      throw std::runtime_error("capset failed");
  }
  FileAccessChecked(const FileAccessChecked&) = delete;
  FileAccessChecked& operator=(const FileAccessChecked&) = delete;
  ~FileAccessChecked() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace file_storage::testing
