#include "src/repository/shared_sync.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "src/repository/confined_dir.hpp"

namespace file_storage::repository {

tools::Status SharedSync::Sync(const std::function<tools::Status()>& flush) {
  std::unique_lock lock(mutex_);
  if (next_ == nullptr)
    next_ = std::make_shared<Round>();
  const std::shared_ptr<Round> round = next_;
  round->changed.wait(lock, [&] { return round->done || !running_; });
  if (round->done)
    return round->status;
  // No flush runs and this caller's round has not run, so it is the next one: every caller in
  // it wrote before this flush starts. Later callers form a new round.
  running_ = true;
  next_.reset();
  lock.unlock();
  tools::Status status = flush();
  lock.lock();
  round->status = std::move(status);
  round->done = true;
  running_ = false;
  round->changed.notify_all();
  // One caller of the round that formed meanwhile runs it; the others sleep until it has ended.
  if (next_ != nullptr)
    next_->changed.notify_one();
  return round->status;
}

tools::Status SharedDirectorySyncs::Sync(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0)
    return tools::Error::FromErrno(errno, "stat", "directory");
  const std::pair key{st.st_dev, st.st_ino};
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    entry = &entries_[key];  // map nodes stay where they are while others come and go
    ++entry->callers;
  }
  tools::Status status = entry->sync.Sync([dir_fd] { return SyncDirectory(dir_fd); });
  std::lock_guard lock(mutex_);
  if (--entry->callers == 0)
    entries_.erase(key);
  return status;
}

}  // namespace file_storage::repository
