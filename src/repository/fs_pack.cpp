// Packing a directory tree into an archive written straight to a file: one file of the tree is
// open at a time and nothing of the archive is held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "src/repository/fs_zip.hpp"
#include "src/repository/tree_walk.hpp"
#include "src/repository/zip_writer.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

// Feeds the files of a walk to the archive one after another; directories are only filtered and
// sorted, not added as entries. It holds references to the context, the root and the writer, which
// must outlive it.
class TreePacker final : public TreeVisitor {
 public:
  TreePacker(const tools::Context& ctx, const ConfinedDir& dir, ZipWriter& archive,
             std::string_view start, std::string_view excluded)
      : ctx_(ctx), dir_(dir), archive_(archive), start_(start), excluded_(excluded) {}

  tools::Status OnDirectory(const std::string& rel, std::vector<WalkEntry>& entries) override {
    if (std::optional<tools::Error> ended = ctx_.Err())
      return tools::Wrap(*ended, "repository fileSystemRepo ZipRecursive func failed");
    // The whole relative path is compared, so only the entry at that exact place is dropped; the
    // same name deeper in the tree is kept.
    if (!excluded_.empty())
      std::erase_if(entries, [&](const WalkEntry& e) {
        return tools::JoinPath({rel, e.name}) == excluded_;
      });
    // The order of a directory listing is up to the file system; sorting by name gives the same
    // tree the same order each time.
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
    return tools::Ok();
  }

  tools::Status OnFile(int, const std::string& rel, const WalkEntry&) override {
    if (std::optional<tools::Error> ended = ctx_.Err())
      return tools::Wrap(*ended, "repository fileSystemRepo ZipRecursive func failed");
    return AddFile(rel);
  }

  tools::Status OnLeave(int, const std::string&, const std::string&) override {
    return tools::Ok();
  }

 private:
  tools::Status AddFile(const std::string& rel) {
    // Cuts the start path and its slash: with start "b/dir", "b/dir/a/x.txt" is cut from position
    // 6 and becomes "a/x.txt". With an empty start the path stays whole. A path equal to the start
    // yields "" and takes its last element below.
    std::string entry_name =
        rel.size() > start_.size() ? rel.substr(start_.empty() ? 0 : start_.size() + 1) : "";
    if (entry_name.empty())
      entry_name = std::string(tools::LastPathElement(tools::JoinPath({dir_.root(), rel})));

    auto opened = dir_.Open(rel, O_RDONLY);
    if (!opened.ok())
      return tools::Wrap(opened.error(), "repository fileSystemRepo ZipRecursive Open failed");
    struct stat st {};
    // The size is taken from the opened descriptor, so it belongs to the same file the reads below
    // use, even if the name is replaced meanwhile.
    if (::fstat(opened->get(), &st) != 0)
      return tools::Wrap(
          tools::Error::FromErrno(errno, "stat", tools::JoinPath({dir_.root(), rel})),
          "repository fileSystemRepo ZipRecursive Open failed");
    const int fd = opened->get();
    const std::string path = tools::JoinPath({dir_.root(), rel});
    tools::Status added = archive_.Add(
        ctx_, entry_name, static_cast<std::uint64_t>(st.st_size),
        [&](std::span<char> buffer, std::uint64_t offset) -> tools::Result<std::size_t> {
          // The offset comes from the writer, so this callback keeps no position of its own and
          // doesn't depend on the order of the reads.
          const ssize_t n = RetryOnEintr([&] {
            return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          });
          if (n < 0)
            return tools::Error::FromErrno(errno, "read", path);
          return static_cast<std::size_t>(n);
        });
    if (!added.ok())
      return tools::Wrap(added.error(), "repository fileSystemRepo ZipRecursive Create failed");
    return tools::Ok();
  }

  const tools::Context& ctx_;
  const ConfinedDir& dir_;
  ZipWriter& archive_;
  std::string start_;
  std::string excluded_;
};

}  // namespace

tools::Status ZipTreeBeneath(const tools::Context& ctx, const ConfinedDir& dir,
                             std::string_view rel, int archive_fd, std::string_view excluded) {
  // hardware_concurrency may return 0 when the count is unknown; max turns that into 1.
  ZipWriter archive(archive_fd, std::max(1u, std::thread::hardware_concurrency()));
  TreePacker packer(ctx, dir, archive, rel, excluded);
  tools::Status walked = [&]() -> tools::Status {
    struct stat st {};
    if (rel.empty()) {
      // O_PATH is enough for fstat and asks for no read permission on the directory.
      auto root = dir.Open("", O_PATH);
      if (!root.ok() || ::fstat(root->get(), &st) != 0)
        return tools::Wrap(
            root.ok() ? tools::Error::FromErrno(errno, "lstat", dir.root()) : root.error(),
            "repository fileSystemRepo ZipRecursive func failed");
    } else {
      auto parent = dir.OpenParent(rel);
      if (!parent.ok())
        return tools::Wrap(parent.error(), "repository fileSystemRepo ZipRecursive func failed");
      // A symbolic link as the start is examined itself, not its target, so it counts as a
      // non-directory and goes to OnFile.
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tools::Wrap(
            tools::Error::FromErrno(errno, "lstat", tools::JoinPath({dir.root(), rel})),
            "repository fileSystemRepo ZipRecursive func failed");
    }
    const std::string start(rel);
    if (!S_ISDIR(st.st_mode))
      return packer.OnFile(-1, start, {std::string(tools::LastPathElement(start)), false});
    // O_DIRECTORY and O_NOFOLLOW make the open fail if a link or another kind of file took the
    // directory's place after the check above.
    auto top = dir.Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!top.ok())
      return top.error();
    return WalkTree(std::move(*top), start, packer);
  }();
  if (!walked.ok())
    return tools::Wrap(walked.error(), "repository fileSystemRepo ZipRecursive Walk failed");

  // Reached only when the whole tree was added; a failed walk has already returned its error.
  if (tools::Status finished = archive.Finish(); !finished.ok())
    return tools::Wrap(finished.error(), "repository fileSystemRepo ZipRecursive Close failed");
  return tools::Ok();
}

}  // namespace file_storage::repository
