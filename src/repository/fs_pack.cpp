// Packing a directory tree into an archive written straight to a file: one file of the tree is
// open at a time and nothing of the archive is held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "src/repository/fs_zip.hpp"
#include "src/repository/tree_walk.hpp"
#include "src/repository/zip_support.hpp"
#include "src/repository/zip_timestamps.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

using zip_support::ZipArchive;
using zip_support::ZipError;

// Reads one file of the tree only when the archive is written, so that packing a large tree
// holds one file open at a time.
class LazyFileSource {
 public:
  LazyFileSource(ConfinedDir dir, std::string rel) : dir_(std::move(dir)), rel_(std::move(rel)) {
    zip_error_init(&error_);
  }
  ~LazyFileSource() { zip_error_fini(&error_); }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<LazyFileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto fd = self->dir_.Open(self->rel_, O_RDONLY);
        if (!fd.ok()) {
          zip_error_set(&self->error_, ZIP_ER_OPEN, fd.error().Errno());
          return -1;
        }
        self->fd_ = std::move(*fd);
        return 0;
      }
      case ZIP_SOURCE_READ: {
        const ssize_t n = RetryOnEintr([&] { return ::read(self->fd_.get(), data, len); });
        if (n < 0) {
          zip_error_set(&self->error_, ZIP_ER_READ, errno);
          return -1;
        }
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        self->fd_ = UniqueFd();
        return 0;
      case ZIP_SOURCE_STAT:
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  ConfinedDir dir_;
  std::string rel_;
  UniqueFd fd_;
  zip_error_t error_;
};

// The archive's destination: a file the caller opened for reading and writing. libzip writes
// through it from the first byte, rewrites local headers by seeking back, and keeps nothing of
// the archive in memory.
class FdArchiveSink {
 public:
  explicit FdArchiveSink(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~FdArchiveSink() { zip_error_fini(&error_); }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FdArchiveSink*>(user)->Handle(data, len, cmd);
  }

 private:
  zip_int64_t Fail(int zip_code) {
    zip_error_set(&error_, zip_code, errno);
    return -1;
  }

  zip_int64_t FileSize() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      return Fail(ZIP_ER_READ);
    return st.st_size;
  }

  zip_int64_t Truncate() {
    if (RetryOnEintr([&] { return ::ftruncate(fd_, 0); }) != 0)
      return Fail(ZIP_ER_WRITE);
    write_offset_ = 0;
    return 0;
  }

  zip_int64_t Seek(zip_uint64_t& offset, void* data, zip_uint64_t len) {
    const zip_int64_t size = FileSize();
    if (size < 0)
      return -1;
    const zip_int64_t target =
        zip_source_seek_compute_offset(offset, static_cast<zip_uint64_t>(size), data, len, &error_);
    if (target < 0)
      return -1;
    offset = static_cast<zip_uint64_t>(target);
    return 0;
  }

  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        read_offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const ssize_t n =
            RetryOnEintr([&] { return ::pread(fd_, data, len, static_cast<off_t>(read_offset_)); });
        if (n < 0)
          return Fail(ZIP_ER_READ);
        read_offset_ += static_cast<zip_uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        const zip_int64_t size = FileSize();
        if (size < 0)
          return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK:
        return Seek(read_offset_, data, len);
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_offset_);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        return Truncate();
      case ZIP_SOURCE_WRITE: {
        const ssize_t n = RetryOnEintr(
            [&] { return ::pwrite(fd_, data, len, static_cast<off_t>(write_offset_)); });
        if (n < 0)
          return Fail(ZIP_ER_WRITE);
        write_offset_ += static_cast<zip_uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_SEEK_WRITE:
        return Seek(write_offset_, data, len);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(write_offset_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  zip_uint64_t read_offset_ = 0;
  zip_uint64_t write_offset_ = 0;
  zip_error_t error_;
};

class TreePacker final : public TreeVisitor {
 public:
  TreePacker(const tools::Context& ctx, const ConfinedDir& dir, zip_t* archive,
             std::string_view start, std::string_view excluded)
      : ctx_(ctx), dir_(dir), archive_(archive), start_(start), excluded_(excluded) {}

  std::int64_t entries() const { return entries_; }

  tools::Status OnDirectory(const std::string& rel, std::vector<WalkEntry>& entries) override {
    if (std::optional<tools::Error> ended = ctx_.Err())
      return tools::Wrap(*ended, "repository fileSystemRepo ZipRecursive func failed");
    if (!excluded_.empty())
      std::erase_if(entries, [&](const WalkEntry& e) {
        return tools::JoinPath({rel, e.name}) == excluded_;
      });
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
    std::string entry_name =
        rel.size() > start_.size() ? rel.substr(start_.empty() ? 0 : start_.size() + 1) : "";
    if (entry_name.empty())
      entry_name = std::string(tools::LastPathElement(tools::JoinPath({dir_.root(), rel})));

    zip_error_t error;
    zip_error_init(&error);
    auto* lazy = new LazyFileSource(dir_, rel);
    zip_source_t* source = zip_source_function_create(&LazyFileSource::Callback, lazy, &error);
    if (source == nullptr) {
      delete lazy;
      tools::Error err = ZipError(&error);
      zip_error_fini(&error);
      return tools::Wrap(err, "repository fileSystemRepo ZipRecursive Create failed");
    }
    zip_error_fini(&error);
    const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      return tools::Wrap(ZipError(archive_),
                         "repository fileSystemRepo ZipRecursive Create failed");
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive_, idx, 0, ZIP_OPSYS_DOS, 0) != 0)
      return tools::Wrap(ZipError(archive_),
                         "repository fileSystemRepo ZipRecursive Create failed");
    // The bytes are read when the archive is finished; opening now reports an unreadable file
    // at the step that names it.
    auto opened = dir_.Open(rel, O_RDONLY);
    if (!opened.ok())
      return tools::Wrap(opened.error(), "repository fileSystemRepo ZipRecursive Open failed");
    ++entries_;
    return tools::Ok();
  }

  const tools::Context& ctx_;
  const ConfinedDir& dir_;
  zip_t* archive_;
  std::string start_;
  std::string excluded_;
  std::int64_t entries_ = 0;
};

}  // namespace

tools::Status ZipTreeBeneath(const tools::Context& ctx, const ConfinedDir& dir,
                             std::string_view rel, int archive_fd, std::string_view excluded) {
  FdArchiveSink sink(archive_fd);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* destination = zip_source_function_create(&FdArchiveSink::Callback, &sink, &error);
  zip_t* raw =
      destination != nullptr ? zip_open_from_source(destination, ZIP_TRUNCATE, &error) : nullptr;
  if (raw == nullptr) {
    if (destination != nullptr)
      zip_source_free(destination);
    tools::Error err = ZipError(&error);
    zip_error_fini(&error);
    return tools::Wrap(err, "repository fileSystemRepo ZipRecursive OpenArchive failed");
  }
  zip_error_fini(&error);
  ZipArchive archive(raw);

  TreePacker packer(ctx, dir, archive.get(), rel, excluded);
  tools::Status walked = [&]() -> tools::Status {
    struct stat st {};
    if (rel.empty()) {
      auto root = dir.Open("", O_PATH);
      if (!root.ok() || ::fstat(root->get(), &st) != 0)
        return tools::Wrap(
            root.ok() ? tools::Error::FromErrno(errno, "lstat", dir.root()) : root.error(),
            "repository fileSystemRepo ZipRecursive func failed");
    } else {
      auto parent = dir.OpenParent(rel);
      if (!parent.ok())
        return tools::Wrap(parent.error(), "repository fileSystemRepo ZipRecursive func failed");
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tools::Wrap(
            tools::Error::FromErrno(errno, "lstat", tools::JoinPath({dir.root(), rel})),
            "repository fileSystemRepo ZipRecursive func failed");
    }
    const std::string start(rel);
    if (!S_ISDIR(st.st_mode))
      return packer.OnFile(-1, start, {std::string(tools::LastPathElement(start)), false});
    auto top = dir.Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!top.ok())
      return top.error();
    return WalkTree(std::move(*top), start, packer);
  }();
  if (!walked.ok())
    return tools::Wrap(walked.error(), "repository fileSystemRepo ZipRecursive Walk failed");

  if (packer.entries() == 0) {
    // libzip writes nothing for an archive without entries; it is still an archive: only its
    // end-of-central-directory record.
    std::string empty(22, '\0');
    empty[0] = 'P', empty[1] = 'K', empty[2] = 5, empty[3] = 6;
    if (RetryOnEintr([&] { return ::pwrite(archive_fd, empty.data(), empty.size(), 0); }) !=
        static_cast<ssize_t>(empty.size()))
      return tools::Wrap(tools::Error::FromErrno(errno, "write", "archive"),
                         "repository fileSystemRepo ZipRecursive Close failed");
    return tools::Ok();
  }
  if (zip_close(archive.get()) != 0)
    return tools::Wrap(ZipError(archive.get()),
                       "repository fileSystemRepo ZipRecursive Close failed");
  (void)archive.release();
  if (tools::Status zeroed = ZeroTimestamps(archive_fd); !zeroed.ok())
    return tools::Wrap(zeroed.error(),
                       "repository fileSystemRepo ZipRecursive ZeroTimestamps failed");
  return tools::Ok();
}

}  // namespace file_storage::repository
