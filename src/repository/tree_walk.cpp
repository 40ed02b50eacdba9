/*
 * Walks a directory tree depth first and, built on that walk, removes a whole tree. WalkTree keeps
 * an explicit stack of levels instead of recursing, and between steps holds open just the
 * directory it stands in, so depth costs memory but no descriptors. Entering a directory lists it
 * completely and shows the list to the visitor before its entries are handled one by one; leaving
 * it goes back through ".." and then reports it to the visitor. RemoveAllAt runs this walk with a
 * visitor that unlinks files as they come and directories once they have been left.
 */
#include "src/repository/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "src/repository/confined_dir.hpp"

namespace file_storage::repository {
namespace {

using tools::UniqueFd;

// An empty `rel` yields the bare name, so paths below a start named "" do not begin with a slash.
std::string Join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// The device and inode that name one directory for as long as it exists.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

tools::Result<DirId> IdOf(int fd, const std::string& rel) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return tools::Error::FromErrno(errno, "stat", rel);
  return DirId{st.st_dev, st.st_ino};
}

// O_NOFOLLOW together with O_DIRECTORY makes a symbolic link in the last position fail to open, so
// the walk does not descend through links.
UniqueFd OpenDirectoryAt(int dir_fd, const char* name) {
  return UniqueFd(RetryOnEintr(
      [&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// All entries of the open directory dir_fd, read through a descriptor of its own that is closed
// before returning.
tools::Result<std::vector<WalkEntry>> ReadEntries(int dir_fd, const std::string& rel) {
  // Opening "." gives a new file description with its own read position, which a dup of dir_fd
  // would share.
  UniqueFd listing_fd = OpenDirectoryAt(dir_fd, ".");
  if (!listing_fd.valid())
    return tools::Error::FromErrno(errno, "open", rel);
  // The stream owns the descriptor only if fdopendir succeeds, so listing_fd lets go of it after
  // the check and still closes it on failure.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), &::closedir);
  if (!listing)
    return tools::Error::FromErrno(errno, "opendir", rel);
  (void)listing_fd.release();
  std::vector<WalkEntry> entries;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report a type. The lstat that then decides does not follow links,
    // so a link to a directory counts as a file here too.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
          return tools::Error::FromErrno(errno, "lstat", Join(rel, name));
        errno = 0;
        continue;  // removed while we read
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({name, is_dir});
    errno = 0;
  }
  if (errno != 0)
    return tools::Error::FromErrno(errno, "readdir", rel);
  return entries;
}

// A directory on the way from the start to where the walk is.
struct Level {
  std::string name;  // in its parent
  DirId id;
  std::vector<WalkEntry> entries;
  // Index of the first entry not yet handled; the walk resumes here after a child directory.
  std::size_t next = 0;
  std::size_t rel_size = 0;  // length of its path
};

// The visitor gets the list itself, not a copy: what OnDirectory leaves in it, in that order, is
// what the walk goes through.
tools::Result<Level> Enter(int fd, const std::string& rel, std::string name, TreeVisitor& visitor) {
  auto id = IdOf(fd, rel);
  if (!id.ok())
    return id.error();
  auto entries = ReadEntries(fd, rel);
  if (!entries.ok())
    return entries.error();
  if (tools::Status visited = visitor.OnDirectory(rel, *entries); !visited.ok())
    return visited.error();
  return Level{std::move(name), *id, std::move(*entries), 0, rel.size()};
}

class RemoveVisitor final : public TreeVisitor {
 public:
  tools::Status OnDirectory(const std::string&, std::vector<WalkEntry>&) override {
    return tools::Ok();
  }
  tools::Status OnFile(int dir_fd, const std::string& rel, const WalkEntry& entry) override {
    if (::unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT)
      return tools::Error::FromErrno(errno, "unlink", rel);
    return tools::Ok();
  }
  // Runs after every listed entry of the directory was handled. An entry added since the listing
  // makes the rmdir fail, which ends the walk with an error.
  tools::Status OnLeave(int parent_fd, const std::string& rel, const std::string& name) override {
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return tools::Error::FromErrno(errno, "remove", rel);
    return tools::Ok();
  }
};

}  // namespace

// The start directory gets OnDirectory but no OnLeave, so removing it is left to the caller. The
// first error from the visitor or the system ends the walk.
tools::Status WalkTree(UniqueFd start, const std::string& start_rel, TreeVisitor& visitor) {
  UniqueFd current = std::move(start);
  std::string rel = start_rel;
  std::vector<Level> levels;
  auto top = Enter(current.get(), rel, "", visitor);
  if (!top.ok())
    return top.error();
  levels.push_back(std::move(*top));

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      // `next` moves on before the entry is handled, so each `continue` below goes to the
      // following one. `level` and `entry` refer into `levels` and must not be used after the
      // push_back further down.
      const WalkEntry& entry = level.entries[level.next++];
      const std::string child_rel = Join(rel, entry.name);
      if (!entry.is_dir) {
        if (tools::Status visited = visitor.OnFile(current.get(), child_rel, entry); !visited.ok())
          return visited;
        continue;
      }
      UniqueFd child = OpenDirectoryAt(current.get(), entry.name.c_str());
      if (!child.valid()) {
        if (errno == ENOENT)
          continue;                                // removed while we walked
        if (errno == ENOTDIR || errno == ELOOP) {  // replaced by something else meanwhile
          if (tools::Status visited = visitor.OnFile(current.get(), child_rel, {entry.name, false});
              !visited.ok())
            return visited;
          continue;
        }
        return tools::Error::FromErrno(errno, "open", child_rel);
      }
      // The level above is given up: the way back is "..", checked against its identity.
      current = std::move(child);
      rel = child_rel;
      auto entered = Enter(current.get(), rel, entry.name, visitor);
      if (!entered.ok())
        return entered.error();
      levels.push_back(std::move(*entered));
      continue;
    }
    if (levels.size() == 1)
      break;
    UniqueFd parent = OpenDirectoryAt(current.get(), "..");
    if (!parent.valid())
      return tools::Error::FromErrno(errno, "open", rel + "/..");
    auto parent_id = IdOf(parent.get(), rel + "/..");
    if (!parent_id.ok())
      return parent_id.error();
    // If the directory was moved, ".." leads to some other parent, and OnLeave would then act on a
    // name in a directory outside the walk. At least two levels exist here, since a single one
    // ended the loop above.
    const Level& above = levels[levels.size() - 2];
    if (!(*parent_id == above.id))
      return tools::Error("directory " + rel + " was moved while its tree was walked");
    current = std::move(parent);
    const std::string left_rel = rel;
    // Taken out before pop_back destroys the level that holds it.
    const std::string name = std::move(level.name);
    levels.pop_back();
    // Cuts the path back to the parent's: leaving "a/b" for "a", whose rel_size is 1, gives "a".
    rel.resize(levels.back().rel_size);
    if (tools::Status left = visitor.OnLeave(current.get(), left_rel, name); !left.ok())
      return left;
  }
  return tools::Ok();
}

// A name that does not exist, or vanishes on the way, counts as removed. A symbolic link is itself
// unlinked and its target left alone.
tools::Status RemoveAllAt(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? tools::Ok() : tools::Error::FromErrno(errno, "lstat", name);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir = OpenDirectoryAt(dir_fd, name.c_str());
    if (!dir.valid())
      return errno == ENOENT ? tools::Ok() : tools::Error::FromErrno(errno, "open", name);
    RemoveVisitor remover;
    if (tools::Status emptied = WalkTree(std::move(dir), name, remover); !emptied.ok())
      return emptied;
  }
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT)
    return tools::Error::FromErrno(errno, "remove", name);
  return tools::Ok();
}

}  // namespace file_storage::repository
