/*
 * Finds a name below the first root that can open it and gives access to the opened file.
 * MultiDirFS::Open cleans the name, tries the roots in turn and hands the descriptor to an
 * OpenFile. Stat and ReadAll then work on that descriptor, not on a path, so they keep to the same
 * file even if its name is later given to another.
 */
#include "src/services/multi_dir_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::services {

namespace {

std::string LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

tools::Result<repository::FileInfo> OpenFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return tools::Error::FromErrno(errno, "stat", name_);
  repository::FileInfo info;
  info.Name = name_;
  info.Size = st.st_size;
  info.IsDir = S_ISDIR(st.st_mode);
  info.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

tools::Result<std::string> OpenFile::ReadAll() const {
  std::string data;
  char buf[64 * 1024];
  // pread with its own offset leaves the descriptor's position alone, so each call starts at the
  // beginning. A short read only advances the offset; the loop ends at 0 bytes or an error.
  for (off_t offset = 0;;) {
    ssize_t n =
        repository::RetryOnEintr([&] { return ::pread(fd_.get(), buf, sizeof buf, offset); });
    if (n < 0)
      return tools::Error::FromErrno(errno, "read", name_);
    if (n == 0)
      return data;
    data.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

MultiDirFS::MultiDirFS(std::vector<std::string> roots) : fs_(std::move(roots)) {
  // Iterates over fs_ because the parameter has been moved from. Both vectors keep the same order,
  // and Open relies on the shared index.
  for (const auto& root : fs_)
    roots_.emplace_back(root);
}

tools::Result<HttpFileWrapper> MultiDirFS::Open(std::string_view name) const {
  if (roots_.empty())
    tools::logging::DefaultSystemLogger().Panic("storage multiDirFS Open no filesystem configured");
  // Made absolute before cleaning, so ".." stops at the root of every root directory.
  const std::string cleaned = tools::CleanPath("/" + std::string(name));
  // Lookups are relative to a root: "/a/b.txt" becomes "a/b.txt", and "/" becomes the empty string
  // for the root itself.
  const std::string rel = cleaned == "/" ? std::string() : cleaned.substr(1);
  std::optional<tools::Error> last;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    auto fd = roots_[i].Open(rel, O_RDONLY);
    if (fd.ok()) {
      // Joined with the root first, so that an empty rel yields the root directory's own name.
      std::string file_name = LastElement(tools::JoinPath({roots_[i].root(), rel}));
      return HttpFileWrapper{std::make_unique<OpenFile>(std::move(*fd), std::move(file_name)),
                             fs_[i]};
    }
    // Any failure, not just a missing file, moves on to the next root; only the last error is
    // kept.
    last = tools::Wrap(fd.error(), "storage multiDirFS Open Open failed");
  }
  return tools::Wrap(*last, "storage multiDirFS Open multiErr failed");
}

}  // namespace file_storage::services
