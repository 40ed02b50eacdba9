// Depth-first walks of directory trees that hold at most two descriptors of the tree at a time,
// whatever its depth. RemoveAllAt (confined_dir.hpp) is built on them.
#pragma once

#include <string>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {

// One entry of a directory; symbolic links are not followed, so a link is never a directory.
struct WalkEntry {
  std::string name;
  bool is_dir = false;
};

// What a walk does at each step. `rel` is the path of the step's subject below the walk's start
// (the start's own path as given to WalkTree, joined with the names on the way).
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // The entries of directory rel, read whole before anything below it is visited. The visitor
  // may reorder or drop them; the walk then takes them in the list's order.
  virtual tools::Status OnDirectory(const std::string& rel, std::vector<WalkEntry>& entries) = 0;
  // An entry that is not a directory, in the directory dir_fd.
  virtual tools::Status OnFile(int dir_fd, const std::string& rel, const WalkEntry& entry) = 0;
  // A directory below the start after everything in it was visited; parent_fd holds it as name.
  virtual tools::Status OnLeave(int parent_fd, const std::string& rel, const std::string& name) = 0;
};

// Walks the tree of the open directory `start` (a read descriptor), whose path is start_rel.
// A level is read whole and closed before the walk enters a directory below it, entering never
// follows a symbolic link, and the walk climbs back through ".." only after checking that it is
// the directory it came from (fails otherwise). A level that cannot be opened or read fails the
// walk; entries that vanish while it runs are passed over.
tools::Status WalkTree(tools::UniqueFd start, const std::string& start_rel, TreeVisitor& visitor);

}  // namespace file_storage::repository
