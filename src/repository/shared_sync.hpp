// Flushes shared by concurrent writers. Every upload makes its note, and then the rename of its
// object into the bucket directory, durable before it is answered. Many uploads write the same
// note log and rename into the same bucket directory at once, and a flush of that file covers
// every write made before it started: one flush can serve them all.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "tools/core/error.hpp"

namespace file_storage::repository {

// Group flushes of one file. A caller is answered with the result of a flush that started after
// it called, so its own earlier writes are covered. Callers that arrive while a flush runs wait
// and share the next one, run by one of them: under load one flush serves a whole round of
// callers; a caller alone flushes at once, as it would without this.
class SharedSync {
 public:
  // `flush` flushes the file through the caller's own descriptor; it runs on this thread when
  // this caller leads its round, else not at all. Blocks until the round has ended.
  tools::Status Sync(const std::function<tools::Status()>& flush);

 private:
  struct Round {
    // Its callers wait here: woken all when it has ended, or one of them to run it. A caller is
    // never woken by the end of a round that is not its own.
    std::condition_variable changed;
    bool done = false;
    tools::Status status;
  };

  std::mutex mutex_;             // guards all below
  std::shared_ptr<Round> next_;  // the round that arriving callers join; it runs when none does
  bool running_ = false;
};

// A SharedSync for each directory that has callers, found by its inode: callers holding
// different descriptors of one directory share its flushes. (Only a directory removed while an
// upload still renames into it could leave its inode number to another one meanwhile.)
class SharedDirectorySyncs {
 public:
  // Flushes the entries of the directory dir_fd (an O_PATH descriptor will do), as SyncDirectory.
  tools::Status Sync(int dir_fd);

 private:
  struct Entry {
    SharedSync sync;
    int callers = 0;
  };

  std::mutex mutex_;  // guards entries_; an entry goes with its last caller
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
};

}  // namespace file_storage::repository
