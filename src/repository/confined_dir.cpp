#include "src/repository/confined_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

tools::Error OutsideRoot(std::string_view path) {
  return tools::Error("path \"" + std::string(path) + "\" leads outside the storage root",
                      std::make_shared<OutsideRootDetail>());
}

// The kernel reads a path up to its first NUL, so a name holding one would reach a shorter name.
// No entry can have such a name: it is not found.
std::optional<tools::Error> NulInName(std::string_view root, std::string_view rel) {
  if (rel.find('\0') == std::string_view::npos)
    return std::nullopt;
  return tools::Error("open " + std::string(root) + ": a name holding a NUL byte names no file",
                      std::make_shared<tools::NotExistDetail>());
}

// O_TMPFILE includes O_DIRECTORY's bit, so a plain directory open must not count as one.
bool CreatesEntry(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// openat2 refuses a path of PATH_MAX bytes or more. A longer one (a deep unpacked tree) is
// resolved in steps of whole elements, each beneath the directory the step before reached, so
// the result is beneath `dir` all the same.
int OpenAt2InSteps(int dir, std::string_view path, const open_how& how) {
  constexpr std::size_t kMaxStep = PATH_MAX - 1;
  UniqueFd reached;
  while (path.size() > kMaxStep) {
    const std::size_t cut = path.rfind('/', kMaxStep);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string step(path.substr(0, cut));
    open_how step_how{};
    step_how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    step_how.resolve = how.resolve;
    const int from = reached.valid() ? reached.get() : dir;
    const int fd = static_cast<int>(RetryOnEintr(
        [&] { return ::syscall(SYS_openat2, from, step.c_str(), &step_how, sizeof step_how); }));
    if (fd < 0)
      return -1;
    reached = UniqueFd(fd);
    path.remove_prefix(cut + 1);
  }
  const std::string last(path);
  const int from = reached.valid() ? reached.get() : dir;
  return static_cast<int>(
      RetryOnEintr([&] { return ::syscall(SYS_openat2, from, last.c_str(), &how, sizeof how); }));
}

std::int64_t CoarseNowNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

class ConfinedDir::RootHandle {
 public:
  static constexpr std::int64_t kRecheckNanos = 1'000'000'000;

  explicit RootHandle(std::string path) : path_(std::move(path)) {}

  // A descriptor of the directory the root path named at most a second ago, or, with `recheck`,
  // names now. It stays open as long as the handle lives.
  tools::Result<int> Get(bool recheck) {
    int fd = fd_.load(std::memory_order_acquire);
    if (!recheck && fd >= 0 &&
        CoarseNowNanos() - checked_at_.load(std::memory_order_relaxed) < kRecheckNanos)
      return fd;
    std::lock_guard lock(mutex_);
    fd = fd_.load(std::memory_order_relaxed);
    struct stat by_path {};
    struct stat held {};
    if (fd >= 0 && ::stat(path_.c_str(), &by_path) == 0 && ::fstat(fd, &held) == 0 &&
        by_path.st_dev == held.st_dev && by_path.st_ino == held.st_ino) {
      checked_at_.store(CoarseNowNanos(), std::memory_order_relaxed);
      return fd;
    }
    UniqueFd fresh(
        RetryOnEintr([&] { return ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!fresh.valid())
      return tools::Error::FromErrno(errno, "open", path_);
    fd = fresh.get();
    // Earlier descriptors stay open: other threads may be resolving paths beneath them.
    opened_.push_back(std::move(fresh));
    checked_at_.store(CoarseNowNanos(), std::memory_order_relaxed);
    fd_.store(fd, std::memory_order_release);
    return fd;
  }

 private:
  const std::string path_;
  std::atomic<int> fd_{-1};
  std::atomic<std::int64_t> checked_at_{0};
  std::mutex mutex_;  // opening and checking
  std::vector<UniqueFd> opened_;
};

namespace {

// Runs op(root descriptor). Operations that change the tree always run beneath the directory
// the root path names now; reads may use one checked within the last second, and when an entry
// is not found (maybe because the root was replaced) the root is looked up again and, when it
// changed, op runs once more beneath the new one.
template <class Op>
auto BeneathRoot(ConfinedDir::RootHandle& handle, bool changes_tree, Op&& op) -> decltype(op(0)) {
  tools::Result<int> root = handle.Get(changes_tree);
  if (!root.ok())
    return root.error();
  auto result = op(*root);
  if (changes_tree || result.ok() || result.error().Errno() != ENOENT)
    return result;
  tools::Result<int> current = handle.Get(true);
  if (!current.ok())
    return current.error();
  if (*current == *root)
    return result;
  return op(*current);
}

}  // namespace

ConfinedDir::ConfinedDir(std::string_view root)
    : root_(tools::CleanPath(root)), handle_(std::make_shared<RootHandle>(root_)) {}

tools::Result<std::string> ConfinedDir::Relative(
    std::initializer_list<std::string_view> pieces) const {
  std::string joined(root_);
  for (std::string_view piece : pieces) {
    if (piece.find('\0') != std::string_view::npos)
      return OutsideRoot(piece);
    joined.append("/").append(piece);
  }
  std::string full = tools::CleanPath(joined);
  if (full == root_)
    return std::string{};
  const std::string prefix = root_ == "/" ? root_ : root_ + "/";
  if (full.compare(0, prefix.size(), prefix) != 0)
    return OutsideRoot(full);
  return full.substr(prefix.size());
}

tools::Result<UniqueFd> ConfinedDir::Open(std::string_view rel, int flags, mode_t mode) const {
  const bool changes_tree = CreatesEntry(flags) || (flags & (O_WRONLY | O_RDWR | O_TRUNC)) != 0;
  return OpenBeneath(rel, flags, mode, changes_tree);
}

tools::Result<UniqueFd> ConfinedDir::OpenBeneath(std::string_view rel, int flags, mode_t mode,
                                                 bool changes_tree) const {
  if (std::optional<tools::Error> nul = NulInName(root_, rel))
    return *nul;
  const std::string target = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = CreatesEntry(flags) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return BeneathRoot(*handle_, changes_tree, [&](int root) -> tools::Result<UniqueFd> {
    const int fd = OpenAt2InSteps(root, target, how);
    if (fd < 0)
      return tools::Error::FromErrno(errno, "open", tools::JoinPath({root_, rel}));
    return UniqueFd(fd);
  });
}

tools::Result<ConfinedDir::Parent> ConfinedDir::OpenParent(std::string_view rel) const {
  if (rel.empty())
    return OutsideRoot(root_);
  if (std::optional<tools::Error> nul = NulInName(root_, rel))
    return *nul;
  // The entry is about to be created, replaced or removed through the parent.
  auto dir = OpenBeneath(tools::ParentPath(rel), O_PATH | O_DIRECTORY, 0, true);
  if (!dir.ok())
    return dir.error();
  return Parent{std::move(*dir), std::string(tools::LastPathElement(rel))};
}

tools::Result<UniqueFd> ConfinedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  if (std::optional<tools::Error> nul = NulInName(root_, rel))
    return *nul;
  return BeneathRoot(*handle_, true, [&](int root) -> tools::Result<UniqueFd> {
    UniqueFd current(
        RetryOnEintr([&] { return ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!current.valid())
      return tools::Error::FromErrno(errno, "open", root_);
    std::string walked = root_;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string_view::npos)
        j = rel.size();
      const std::string element(rel.substr(i, j - i));
      i = j + 1;
      walked.append("/").append(element);
      if (RetryOnEintr([&] { return ::mkdirat(current.get(), element.c_str(), mode); }) != 0 &&
          errno != EEXIST)
        return tools::Error::FromErrno(errno, "mkdir", walked);
      UniqueFd next(RetryOnEintr([&] {
        return ::openat(current.get(), element.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }));
      if (!next.valid())
        return tools::Error::FromErrno(errno, "mkdir", walked);
      current = std::move(next);
    }
    return current;
  });
}

tools::Status SyncDirectory(int dir_fd) {
  // fsync needs a descriptor opened for reading; the path descriptor only names the directory.
  UniqueFd dir(
      RetryOnEintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0)
    return tools::Error::FromErrno(errno, "open", "directory");
  if (::fsync(dir.get()) != 0)
    return tools::Error::FromErrno(errno, "fsync", "directory");
  return tools::Ok();
}

}  // namespace file_storage::repository
