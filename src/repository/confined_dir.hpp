// File-system access confined to one directory tree: every path is resolved beneath the tree's
// root, so neither ".." nor symbolic links can lead a read, write or delete out of it.
//
// The root directory is opened once and its descriptor shared by copies: looking the root path
// up for every operation costs two system calls and makes concurrent requests contend on the
// same directory entries. Before anything is created, replaced or removed the descriptor is
// checked against the path; reads check it at least once a second and whenever an entry is not
// found. A root that was moved away or replaced is therefore followed, and writes never land in
// the old tree.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tools/core/error.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {

using tools::RetryOnEintr;
using tools::UniqueFd;

// Marks a path that would lead out of the confined tree.
struct OutsideRootDetail : tools::ErrorDetail {};

class ConfinedDir {
 public:
  explicit ConfinedDir(std::string_view root);

  // The cleaned root path.
  const std::string& root() const { return root_; }

  // The path of the joined pieces relative to the root ("" for the root itself). Fails, before
  // the file system is touched, when the joined path lies outside the root or a piece holds NUL.
  tools::Result<std::string> Relative(std::initializer_list<std::string_view> pieces) const;

  // Opens root + rel; symbolic links are followed only while they stay beneath the root. Here
  // and below, a rel holding a NUL byte is not found (a not-exist error).
  tools::Result<UniqueFd> Open(std::string_view rel, int flags, mode_t mode = 0) const;

  // The directory holding the last element of rel (opened beneath the root) and that element.
  // Operations through it act on the entry itself and never follow a final symbolic link.
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  tools::Result<Parent> OpenParent(std::string_view rel) const;

  // Creates root + rel with its missing parents and opens it. Nothing on the way may be a
  // symbolic link, so a crafted tree cannot redirect the writes that follow.
  tools::Result<UniqueFd> MkdirAll(std::string_view rel, mode_t mode) const;

  // The root's descriptor, shared by copies and checked against the path (see above).
  class RootHandle;

 private:
  // `changes_tree`: resolve beneath the directory the root path names at this moment.
  tools::Result<UniqueFd> OpenBeneath(std::string_view rel, int flags, mode_t mode,
                                      bool changes_tree) const;

  std::string root_;
  std::shared_ptr<RootHandle> handle_;
};

// Removes `name` in the directory dir_fd with everything below it, never following symbolic
// links, holding a bounded number of descriptors whatever the depth (tree_walk.hpp). A missing
// entry is success.
tools::Status RemoveAllAt(int dir_fd, const std::string& name);

// Flushes the entries of the directory dir_fd (which may be an O_PATH descriptor) to disk.
tools::Status SyncDirectory(int dir_fd);

}  // namespace file_storage::repository
