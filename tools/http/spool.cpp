/*
 * Counts bytes against a shared limit with one atomic counter, and provides unlinked temporary
 * files for data kept on disk instead. A BudgetShare remembers what it took, so Release returns
 * exactly that amount. A SpoolFile tracks its own end and passes explicit offsets for reads and
 * writes.
 */
#include "tools/http/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tools/core/fd_io.hpp"

namespace tools::http {

bool MemoryBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids the overflow that used + n could hit: with limit 100, used
    // 70 and n 40, 70 > 60 refuses. A failed exchange reloads `used`, so the check runs again on
    // the fresh total.
    if (n > limit_ || used > limit_ - n)
      return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    // Must precede the new pointer, since the held bytes belong to the old budget.
    Release();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BudgetShare::TryGrow(std::size_t n) {
  if (budget_ != nullptr && !budget_->TryTake(n))
    return false;
  held_ += n;
  return true;
}

void BudgetShare::Release() {
  if (budget_ != nullptr && held_ > 0)
    budget_->Give(held_);
  held_ = 0;
}

namespace {

std::string SystemTempDir() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec || dir.empty() ? "/tmp" : dir;
}

}  // namespace

Result<SpoolFile> SpoolFile::Open(const std::string& dir) {
  std::string where = dir.empty() ? SystemTempDir() : dir;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && !dir.empty()) {
    // The directory is made by its owner when it first needs it; until then the system's
    // temporary directory serves.
    where = SystemTempDir();
    fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd >= 0)
    return SpoolFile(UniqueFd(fd));
  // File systems without unnamed files: a named one, unlinked at once.
  std::string pattern = where + "/spool-XXXXXX";
  // Replaces the X's in `pattern` with the name chosen, which the unlink below needs.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return Error::FromErrno(errno, "open", pattern);
  ::unlink(pattern.c_str());
  return SpoolFile(UniqueFd(fd));
}

Status SpoolFile::Append(std::string_view data) {
  if (Status written = WriteAllAt(fd_.get(), data, size_, "spool"); !written.ok())
    return written;
  // Advances only after a complete write, so a retry after a failure starts at the same offset.
  size_ += data.size();
  return Ok();
}

Result<std::size_t> SpoolFile::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  const ssize_t got =
      RetryOnEintr([&] { return ::pread(fd_.get(), buf, n, static_cast<off_t>(offset)); });
  if (got < 0)
    return Error::FromErrno(errno, "read", "spool");
  return static_cast<std::size_t>(got);
}

}  // namespace tools::http
