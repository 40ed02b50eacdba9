/*
 * Unpacks zip archives into a confined directory tree and packs such a tree into a zip file, both
 * through libzip. Unpacking opens the archive on a duplicate descriptor, checks the declared
 * counts and sizes, then writes entry by entry while one shared budget counts the real bytes.
 * Packing walks the tree and registers a lazy source per file. The file contents are read and the
 * archive is written when zip_close runs, so the timestamp patch has to come after it. Ownership
 * of libzip handles moves on success, which is why the error paths free different things at
 * different steps.
 */
#include "src/repository/fs_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "src/repository/tree_walk.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

// Size of the stack buffer for copying out an entry, and so also the most that is counted against
// the budget in one step.
constexpr std::size_t kEntryCopyChunk = 1024;

// Callers build the result before zip_error_fini, because that call frees the string
// zip_error_strerror returned.
tools::Error ZipError(zip_error_t* error) {
  return tools::Error(zip_error_strerror(error));
}

// Takes the error kept in an open archive handle. While an archive is still being opened there is
// no handle, so those paths use a separate zip_error_t.
tools::Error ZipError(zip_t* archive) {
  return ZipError(zip_get_error(archive));
}

// A failed zip_fread leaves its error on the entry's handle, not on the archive's.
tools::Error ZipFileError(zip_file_t* file) {
  return ZipError(zip_file_get_error(file));
}

// Discarding drops pending changes without writing them. An archive that is to be written must
// therefore go through zip_close explicitly and then be released from its ZipArchive.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// The result of zip_fclose is lost here, so this serves the early returns. The success path in
// UnpackArchiveEntry closes the handle itself and looks at the result.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// What the archive records about an entry: directory flag and the permission bits to keep.
struct EntryMode {
  // True if the name ends in a slash or the attributes say so; either is enough.
  bool is_dir = false;
  mode_t perm = 0;
};

// Reads the attributes by the system that recorded them. A Unix entry with attributes 0x81ED0000
// shifts down to 0100755, a regular file with permissions 0755. A DOS read-only entry starts as
// 0444 and leaves as 0644 once the owner bits are added.
EntryMode ModeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryMode mode;
  mode.is_dir = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  // When the attributes cannot be read they count as 0, which on the DOS branch means a plain file
  // with 0666 unless the name ends in a slash.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
    attributes = 0;
  if (opsys == ZIP_OPSYS_UNIX) {
    // The upper 16 bits hold the Unix mode, file type included, so S_ISDIR works on the shifted
    // value.
    const mode_t unix_mode = attributes >> 16;
    mode.is_dir = mode.is_dir || S_ISDIR(unix_mode);
    mode.perm = unix_mode & 0777;
  } else {
    constexpr zip_uint32_t kMsdosDir = 0x10, kMsdosReadOnly = 0x01;
    mode.is_dir = mode.is_dir || (attributes & kMsdosDir) != 0;
    mode.perm = (attributes & kMsdosReadOnly) != 0 ? 0444 : 0666;
  }
  // Set-id and sticky bits never survive, and the service must be able to rewrite and remove
  // what it unpacked.
  mode.perm |= 0600;
  return mode;
}

// Gives "a/b" for "a/b/c" and an empty view for "c". The result points into the argument and must
// not outlive it.
std::string_view ParentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

// Gives "c" for "a/b/c" and the whole string when there is no slash. The copy is null-terminated,
// which openat needs.
std::string LastElement(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Counts the bytes an unpack writes against its limits. Sizes recorded in the archive can lie,
// so the bytes are counted as they are written, not as declared.
class UnpackBudget {
 public:
  // The cap is the archive size times max_ratio, so 1000 bytes at ratio 100 allow 100000. A
  // product that would overflow is set to the largest int64, and a negative size counts as 0.
  // Without a positive max_ratio the cap keeps its initial largest value, which no total can
  // exceed.
  UnpackBudget(const ArchiveLimits& limits, std::int64_t archive_size) : limits_(limits) {
    if (limits.max_ratio > 0)
      ratio_cap_ = archive_size > std::numeric_limits<std::int64_t>::max() / limits.max_ratio
                       ? std::numeric_limits<std::int64_t>::max()
                       : std::max<std::int64_t>(archive_size, 0) * limits.max_ratio;
  }

  // The archive as its central directory describes it: the number of entries and the sizes
  // they declare, checked before anything is written.
  tools::Status CheckDeclared(zip_t* archive, zip_int64_t entries) const {
    // A limit of 0 or less switches this check off; exactly max_entries entries still pass.
    if (limits_.max_entries > 0 && entries > limits_.max_entries)
      return Refused("archive has more than " + std::to_string(limits_.max_entries) + " entries");
    // The sum stops at the largest int64 instead of wrapping, since a wrapped negative total would
    // pass the checks in CheckTotal.
    std::int64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
      // An entry whose size is not recorded adds nothing here; its bytes are still counted by Add
      // while they are written.
      zip_stat_t st;
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
          (st.valid & ZIP_STAT_SIZE) != 0)
        declared =
            st.size > static_cast<zip_uint64_t>(std::numeric_limits<std::int64_t>::max() - declared)
                ? std::numeric_limits<std::int64_t>::max()
                : declared + static_cast<std::int64_t>(st.size);
    }
    return CheckTotal(declared);
  }

  // An entry at `below` (its cleaned path below the target, empty for the target itself).
  tools::Status CheckDepth(std::string_view below, std::string_view name) const {
    if (limits_.max_depth <= 0 || below.empty())
      return tools::Ok();
    // Levels are slashes plus one: "a/b/c.txt" has two slashes and is 3 levels deep, so it passes
    // max_depth 3 and fails max_depth 2. This relies on a cleaned path, where doubled slashes or
    // "." elements cannot add to the count.
    const auto depth = static_cast<std::int64_t>(std::count(below.begin(), below.end(), '/')) + 1;
    if (depth > limits_.max_depth)
      return Refused("archive entry " + std::string(name) + " lies more than " +
                     std::to_string(limits_.max_depth) + " levels deep");
    return tools::Ok();
  }

  // Counts `bytes` about to be written.
  tools::Status Add(std::int64_t bytes) {
    // The count runs on over all entries of one unpack and is never reset, so many small files
    // reach the limit just as one big file does. The caller adds before writing, so the chunk that
    // crosses the limit is not written.
    written_ += bytes;
    return CheckTotal(written_);
  }

 private:
  // The same text goes into the message and into the detail object, by which a caller can tell a
  // limit from other failures.
  static tools::Error Refused(std::string what) {
    return tools::Error(what, std::make_shared<ArchiveLimitDetail>(what));
  }

  // Shared by the declared sum and the running count, so both obey the same rules. A total equal
  // to a limit passes.
  tools::Status CheckTotal(std::int64_t total) const {
    if (limits_.max_unpacked_size > 0 && total > limits_.max_unpacked_size)
      return Refused("archive unpacks to more than " + std::to_string(limits_.max_unpacked_size) +
                     " bytes");
    if (total > ratio_cap_)
      return Refused("archive unpacks to more than " + std::to_string(limits_.max_ratio) +
                     " times its own size");
    return tools::Ok();
  }

  // A copy, so the budget does not depend on the lifetime of the caller's limits.
  ArchiveLimits limits_;
  std::int64_t ratio_cap_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t written_ = 0;
};

// Writes one entry and returns its byte count, 0 for a directory. All checks on the name come
// before the first change to the file system. A failure later on can leave a partly written file
// behind.
tools::Result<std::int64_t> UnpackArchiveEntry(const ConfinedDir& root, std::string_view target_rel,
                                               zip_t* archive, zip_uint64_t index,
                                               UnpackBudget& budget) {
  // Raw asks libzip for the name bytes as stored, without converting them to another encoding.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr)
    return tools::Wrap(ZipError(archive),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");
  const std::string name = raw_name;
  const std::string target = tools::JoinPath({root.root(), target_rel});
  // This check works on the path text alone. The file system is then reached through root with the
  // relative path, not through the absolute string built here.
  auto checked = SanitizeArchivePath(target, name);
  if (!checked.ok())
    return tools::Wrap(checked.error(),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");
  const std::string rel = tools::JoinPath({target_rel, name});
  const EntryMode mode = ModeOf(archive, index, name);
  // For target "/data/b/x" and checked path "/data/b/x/a/c.txt" this leaves "a/c.txt"; the extra 1
  // skips the slash. When the entry is the target itself, the minimum keeps substr from throwing
  // and leaves an empty view.
  const std::string_view below =
      std::string_view(*checked).substr(std::min(checked->size(), target.size() + 1));
  // A file there would turn the directory object itself into a plain file.
  if (below.empty() && !mode.is_dir)
    return tools::Wrap(tools::Error("content filepath names the target itself: " + name),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");
  if (tools::Status deep = budget.CheckDepth(below, name); !deep.ok())
    return tools::Wrap(deep.error(),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");

  if (mode.is_dir) {
    // Directories are made with 0777 rather than the recorded permissions, so mode.perm matters
    // for files alone.
    auto made = root.MkdirAll(rel, 0777);
    if (!made.ok())
      return tools::Wrap(made.error(),
                         "repository fileSystemRepo unpackArchiveEntry IsDir()->MkdirAll failed");
    return 0;
  }
  // An archive may list a file without listing its directories, or list them later, so the parent
  // is made here.
  auto parent = root.MkdirAll(ParentOf(rel), 0777);
  if (!parent.ok())
    return tools::Wrap(parent.error(),
                       "repository fileSystemRepo unpackArchiveEntry MkdirAll failed");
  const std::string base = LastElement(rel);
  // The file is opened relative to the parent's descriptor, and O_NOFOLLOW makes the open fail if
  // the last element is a symbolic link. An existing file is truncated and keeps its own mode;
  // mode.perm, reduced by the umask, applies to a newly created one. If two entries share a name,
  // the later replaces the earlier, though both count against the budget.
  UniqueFd out(RetryOnEintr([&] {
    return ::openat(parent->get(), base.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.perm);
  }));
  if (out.get() < 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "open", rel),
                       "repository fileSystemRepo unpackArchiveEntry OpenFile failed");
  // Opened after the output file, so an entry that libzip cannot open leaves an empty file behind.
  ZipFile content(zip_fopen_index(archive, index, 0));
  if (!content)
    return tools::Wrap(ZipError(archive),
                       "repository fileSystemRepo unpackArchiveEntry Open failed");

  std::array<char, kEntryCopyChunk> chunk{};
  std::int64_t written = 0;
  for (;;) {
    // Returns at most one chunk, 0 at the end of the entry and a negative value on a read or
    // decompression error.
    const zip_int64_t n = zip_fread(content.get(), chunk.data(), chunk.size());
    if (n < 0)
      return tools::Wrap(ZipFileError(content.get()),
                         "repository fileSystemRepo unpackArchiveEntry Copy failed");
    if (n == 0)
      break;
    // Has to precede the write, so that a refused chunk never reaches the disk.
    if (tools::Status within = budget.Add(n); !within.ok())
      return tools::Wrap(within.error(),
                         "repository fileSystemRepo unpackArchiveEntry Copy failed");
    const char* data = chunk.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than asked, so the rest of the chunk is offered again from where
    // it stopped.
    while (left > 0) {
      const ssize_t w = RetryOnEintr([&] { return ::write(out.get(), data, left); });
      if (w < 0)
        return tools::Wrap(tools::Error::FromErrno(errno, "write", rel),
                           "repository fileSystemRepo unpackArchiveEntry Copy failed");
      data += w;
      left -= static_cast<std::size_t>(w);
    }
    written += n;
  }
  // Closed by hand because some file systems report a failed write no earlier than close.
  // Releasing first keeps the UniqueFd from closing the same number a second time.
  if (::close(out.release()) != 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "close", rel),
                       "repository fileSystemRepo unpackArchiveEntry dstFile.Close failed");
  // zip_fclose returns an error code instead of storing it in a handle, so a temporary zip_error_t
  // is needed to get its text. The release keeps ZipFileCloser from closing the handle again.
  if (const int closed = zip_fclose(content.release()); closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    tools::Error err = ZipError(&error);
    zip_error_fini(&error);
    return tools::Wrap(err, "repository fileSystemRepo MoveAndOverwriteFile srcFile.Close failed");
  }
  return written;
}

// Ownership passes along a chain: descriptor to stream, stream to source, source to archive. Each
// failure branch releases the last link that was made, and after success the ZipArchive holds them
// all.
tools::Result<ZipArchive> OpenArchive(const FileStorageFile& file, std::int64_t size) {
  // The stream closes its descriptor when it goes away, so it gets a duplicate and the descriptor
  // of `file` stays open for its owner.
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return tools::Error::FromErrno(errno, "dup", "archive");
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    ::close(fd);
    return tools::Error::FromErrno(errno, "fdopen", "archive");
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source covers `size` bytes from offset 0. Once it exists it closes the stream, so fclose
  // belongs in the failure branch alone.
  zip_source_t* source = zip_source_filep_create(stream, 0, size, &error);
  if (source == nullptr) {
    std::fclose(stream);
    tools::Error err = ZipError(&error);
    zip_error_fini(&error);
    return err;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; a successful one gives it to the archive.
    zip_source_free(source);
    tools::Error err = ZipError(&error);
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

// Reads one file of the tree only when the archive is written, so that packing a large tree
// holds one file open at a time.
class LazyFileSource {
 public:
  // Takes the directory and the path by value, so the source does not depend on the packer, which
  // may be gone when libzip lets go of it.
  LazyFileSource(ConfinedDir dir, std::string rel) : dir_(std::move(dir)), rel_(std::move(rel)) {
    zip_error_init(&error_);
  }
  ~LazyFileSource() { zip_error_fini(&error_); }

  // Answers libzip's commands for one file: open, read until 0, close. Failures are stored in
  // error_ and fetched by a later ZIP_SOURCE_ERROR, so -1 must not be returned without setting it.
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
        // No field is marked valid, so libzip learns the file's size by reading it and not from
        // here.
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        // The object is made with new in AddFile and ends here once a source owns it; nothing may
        // touch self afterwards.
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip reads the file from front to back. The -1 ends the
        // argument list.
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
  // Borrows the descriptor and never closes it; the caller must keep it open while the archive
  // uses the sink.
  explicit FdArchiveSink(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~FdArchiveSink() { zip_error_fini(&error_); }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FdArchiveSink*>(user)->Handle(data, len, cmd);
  }

 private:
  // Reads errno, so it must be called straight after the system call that failed.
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

  // Starting, rolling back and removing an archive all mean emptying the file, since there is no
  // temporary copy to fall back on. The write position returns to 0 with it, or the next write
  // would leave a hole.
  zip_int64_t Truncate() {
    if (RetryOnEintr([&] { return ::ftruncate(fd_, 0); }) != 0)
      return Fail(ZIP_ER_WRITE);
    write_offset_ = 0;
    return 0;
  }

  // Serves both positions: the caller passes read_offset_ or write_offset_ by reference. It is
  // measured against the current file size and changes on success alone, so a refused seek leaves
  // the position as it was.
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
        // pread and pwrite take explicit offsets, so reading and writing keep separate positions
        // and the descriptor's own offset does not move.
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
        // Nothing to do: the bytes are already in the file, and the sink lives on the stack of
        // ZipTreeBeneath, so it must not be deleted here as LazyFileSource is.
        return 0;
      case ZIP_SOURCE_STAT: {
        const zip_int64_t size = FileSize();
        if (size < 0)
          return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // The real size is reported as valid, unlike in LazyFileSource.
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
        // A short count is passed on to libzip as it is.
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

  // Borrowed, not owned.
  int fd_;
  zip_uint64_t read_offset_ = 0;
  zip_uint64_t write_offset_ = 0;
  zip_error_t error_;
};

// Turns the walk into archive entries: OnDirectory prunes and orders a listing, and OnFile adds a
// file. Just files are added, so an empty directory leaves no trace in the archive. The context,
// the directory and the archive are borrowed and must outlive the packer, while start and excluded
// are copied.
class TreePacker final : public TreeVisitor {
 public:
  TreePacker(const tools::Context& ctx, const ConfinedDir& dir, zip_t* archive,
             std::string_view start, std::string_view excluded)
      : ctx_(ctx), dir_(dir), archive_(archive), start_(start), excluded_(excluded) {}

  // Zero tells ZipTreeBeneath that it must write the empty archive itself.
  std::int64_t entries() const { return entries_; }

  tools::Status OnDirectory(const std::string& rel, std::vector<WalkEntry>& entries) override {
    // Cancellation is checked per directory and per file during the walk.
    if (std::optional<tools::Error> ended = ctx_.Err())
      return tools::Wrap(*ended, "repository fileSystemRepo ZipRecursive func failed");
    if (!excluded_.empty())
      std::erase_if(entries, [&](const WalkEntry& e) {
        return tools::JoinPath({rel, e.name}) == excluded_;
      });
    // Directory listings come in no fixed order; sorting makes the entry order repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
    return tools::Ok();
  }

  // Ignores the descriptor and the walk entry and works from the path alone, which lets
  // ZipTreeBeneath call it with -1 for a start that is a file.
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
    // With start "docs", the file "docs/a/b.txt" becomes "a/b.txt": four characters plus the slash
    // are cut. With an empty start the path stays whole. If the file is the start itself the name
    // comes out empty and its last element is used below.
    std::string entry_name =
        rel.size() > start_.size() ? rel.substr(start_.empty() ? 0 : start_.size() + 1) : "";
    if (entry_name.empty())
      entry_name = LastElement(tools::JoinPath({dir_.root(), rel}));

    zip_error_t error;
    zip_error_init(&error);
    // Owned by hand until the source exists, hence the delete in the failure branch. From then on,
    // freeing the source deletes it through ZIP_SOURCE_FREE.
    auto* lazy = new LazyFileSource(dir_, rel);
    zip_source_t* source = zip_source_function_create(&LazyFileSource::Callback, lazy, &error);
    if (source == nullptr) {
      delete lazy;
      tools::Error err = ZipError(&error);
      zip_error_fini(&error);
      return tools::Wrap(err, "repository fileSystemRepo ZipRecursive Create failed");
    }
    zip_error_fini(&error);
    // On success the archive owns the source; on failure it is still ours to free. With flags 0 a
    // second entry of the same name is an error, not a replacement.
    const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      return tools::Wrap(ZipError(archive_),
                         "repository fileSystemRepo ZipRecursive Create failed");
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    // Attributes are set to DOS and 0, so the files' permissions are not stored; ModeOf reads such
    // an entry back as 0666.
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

// Reads a little-endian number of `width` bytes, at most 8, from the highest byte down: 50 4B 05
// 06 in hexadecimal gives 0x06054b50. The caller must make sure that at + width lies within the
// buffer.
std::uint64_t Little(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// Reads exactly bytes.size() bytes of the archive at offset.
bool ReadExactly(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd, bytes.data() + done, bytes.size() - done,
                     static_cast<off_t>(offset + done));
    });
    // End of file before the buffer is full counts as failure too, so a true result means that all
    // bytes were read.
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Repeats after short writes. A write of 0 bytes counts as failure, as the loop would otherwise
// never end.
bool WriteExactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done)); });
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Clears the date and time fields of every central and local header of the finished archive in
// archive_fd. libzip keeps modification times as calendar times and cannot write the all-zero
// DOS date, so the file is patched in place; only the central directory is read into memory.
tools::Status ZeroTimestamps(int archive_fd) {
  const tools::Error malformed("unexpected archive layout");
  constexpr std::size_t kEndRecord = 22, kCentralHeader = 46, kLocalHeader = 30;
  struct stat st {};
  if (::fstat(archive_fd, &st) != 0)
    return tools::Error::FromErrno(errno, "stat", "archive");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndRecord)
    return malformed;
  const std::uint64_t end = file_size - kEndRecord;  // the archive has no comment
  std::vector<std::uint8_t> record(kEndRecord);
  // The record is expected at this one position; there is no search backwards for it.
  if (!ReadExactly(archive_fd, record, end) || Little(record, 0, 4) != 0x06054b50)
    return malformed;
  std::uint64_t entries = Little(record, 10, 2);
  std::uint64_t directory_size = Little(record, 12, 4);
  std::uint64_t directory = Little(record, 16, 4);
  // A field at its largest value means that the real one did not fit and stands in the zip64 end
  // record. The 20-byte locator directly before the normal end record says where that is.
  if (entries == 0xFFFF || directory == 0xFFFFFFFF || directory_size == 0xFFFFFFFF) {
    std::vector<std::uint8_t> locator(20);
    if (end < 20 || !ReadExactly(archive_fd, locator, end - 20) ||
        Little(locator, 0, 4) != 0x07064b50)
      return malformed;
    std::vector<std::uint8_t> zip64_end(56);
    if (!ReadExactly(archive_fd, zip64_end, Little(locator, 8, 8)) ||
        Little(zip64_end, 0, 4) != 0x06064b50)
      return malformed;
    entries = Little(zip64_end, 32, 8);
    directory_size = Little(zip64_end, 40, 8);
    directory = Little(zip64_end, 48, 8);
  }
  if (directory + directory_size > file_size)
    return malformed;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(directory_size));
  if (!ReadExactly(archive_fd, bytes, directory))
    return malformed;
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  std::size_t at = 0;
  // At the top of the loop `at` stands at the start of a central header. Local headers are patched
  // in the file as the loop goes, the central ones in memory, so a failure midway leaves the file
  // partly patched.
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + kCentralHeader > bytes.size() || Little(bytes, at, 4) != 0x02014b50)
      return malformed;
    const std::size_t name_len = Little(bytes, at + 28, 2);
    const std::size_t extra_len = Little(bytes, at + 30, 2);
    const std::size_t comment_len = Little(bytes, at + 32, 2);
    // After this check the name, the extra fields and the comment lie within the buffer, which the
    // reads below depend on.
    if (at + kCentralHeader + name_len + extra_len + comment_len > bytes.size())
      return malformed;
    std::uint64_t local = Little(bytes, at + 42, 4);
    if (local == 0xFFFFFFFF) {
      // The real offset sits in the zip64 extra field, after the sizes that overflowed.
      std::size_t skip = (Little(bytes, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                         (Little(bytes, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
      std::size_t field = at + kCentralHeader + name_len;
      const std::size_t extra_end = field + extra_len;
      // Stands for "not found": if no zip64 field supplies an offset, file_size plus a header
      // exceeds the file and the check below reports a malformed archive.
      local = file_size;
      // An extra field is a 2-byte id, a 2-byte size and then the data. A step is at least 4
      // bytes, so the loop ends even with empty fields.
      while (field + 4 <= extra_end) {
        const std::size_t size = Little(bytes, field + 2, 2);
        if (Little(bytes, field, 2) == 0x0001 && skip + 8 <= size &&
            field + 4 + size <= extra_end) {
          // If both sizes overflowed, skip is 16 and the offset is bytes 16 to 23 of the data, so
          // the field must hold at least 24. If neither did, it is the first 8 bytes.
          local = Little(bytes, field + 4 + skip, 8);
          break;
        }
        field += 4 + size;
      }
    }
    // The signature is compared before the patch, so that a wrong offset does not overwrite file
    // contents.
    std::vector<std::uint8_t> signature(4);
    if (local + kLocalHeader > file_size || !ReadExactly(archive_fd, signature, local) ||
        Little(signature, 0, 4) != 0x04034b50)
      return malformed;
    // Time and date are 2 bytes each and adjacent, at 12 in a central header and at 10 in a local
    // one. Both copies are cleared so that they agree.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, 0);
    if (!WriteExactly(archive_fd, zero, sizeof zero, local + 10))
      return tools::Error::FromErrno(errno, "write", "archive");
    at += kCentralHeader + name_len + extra_len + comment_len;
  }
  // Same length and same place as it was read, so no offset in the archive changes.
  if (!WriteExactly(archive_fd, bytes.data(), bytes.size(), directory))
    return tools::Error::FromErrno(errno, "write", "archive");
  return tools::Ok();
}

}  // namespace

tools::Result<std::string> SanitizeArchivePath(std::string_view target,
                                               std::string_view entry_name) {
  const std::string clean_target = tools::CleanPath(target);
  // Cleaning resolves ".." before the comparison: with target "/data/b", the name "x/../c" gives
  // "/data/b/c" and passes, while "../b2/c" gives "/data/b2/c" and is refused.
  const std::string joined = tools::CleanPath(std::string(target) + "/" + std::string(entry_name));
  // Needs its own test, because joining hides it: "/etc/x" would become "/data/b/etc/x", which
  // lies inside.
  const bool absolute = !entry_name.empty() && entry_name.front() == '/';
  // The slash belongs to the prefix; without it "/data/b2" would pass as lying below "/data/b".
  const bool inside =
      joined == clean_target || joined.compare(0, clean_target.size() + 1, clean_target + "/") == 0;
  if (absolute || !inside)
    return tools::Error("content filepath is tainted: " + std::string(entry_name));
  return joined;
}

tools::Result<std::int64_t> UnpackZipBeneath(const tools::Context& ctx, const ConfinedDir& root,
                                             std::string_view target_rel, File& archive,
                                             std::int64_t size, const ArchiveLimits& limits) {
  // Declared before the opened archive and so destroyed after it: libzip's handle goes first, then
  // the file is closed. The result of Close is dropped.
  struct CloseOnReturn {
    File& file;
    ~CloseOnReturn() { (void)file.Close(); }
  } close_archive{archive};

  const FileStorageFile* local = archive.file_storage_file();
  // An empty target_rel would unpack straight into root, so it is refused along with files that
  // have no local descriptor.
  if (local == nullptr || target_rel.empty())
    return tools::Wrap(tools::Error("the archive is not a local file below a bucket"),
                       "repository fileSystemRepo UnpackZip NewReader failed");
  auto opened = OpenArchive(*local, size);
  if (!opened.ok())
    return tools::Wrap(opened.error(), "repository fileSystemRepo UnpackZip NewReader failed");

  UnpackBudget budget(limits, size);
  const zip_int64_t entries = zip_get_num_entries(opened->get(), 0);
  // Refuses an archive by its own declarations before anything is written; the same budget then
  // follows the real bytes.
  if (tools::Status declared = budget.CheckDeclared(opened->get(), entries); !declared.ok())
    return tools::Wrap(declared.error(), "repository fileSystemRepo UnpackZip checkLimits failed");

  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    // The lambda gives a cancelled context and a failed entry the same error wrapping.
    // Cancellation is noticed between entries, not within one.
    auto written = [&]() -> tools::Result<std::int64_t> {
      if (std::optional<tools::Error> ended = ctx.Err())
        return *ended;
      return UnpackArchiveEntry(root, target_rel, opened->get(), static_cast<zip_uint64_t>(i),
                                budget);
    }();
    if (!written.ok())
      return tools::Wrap(written.error(),
                         "repository fileSystemRepo UnpackZip unpackArchiveEntry failed");
    total += *written;
  }
  // The directory object exists even when no entry made it (an archive without entries).
  if (auto made = root.MkdirAll(target_rel, 0777); !made.ok())
    return tools::Wrap(made.error(), "repository fileSystemRepo UnpackZip MkdirAll failed");
  return total;
}

tools::Status ZipTreeBeneath(const tools::Context& ctx, const ConfinedDir& dir,
                             std::string_view rel, int archive_fd, std::string_view excluded) {
  // Must be declared before the archive: locals are destroyed in reverse order, and discarding the
  // archive still calls back into the sink.
  FdArchiveSink sink(archive_fd);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* destination = zip_source_function_create(&FdArchiveSink::Callback, &sink, &error);
  // ZIP_TRUNCATE starts from an empty archive whatever the file holds.
  zip_t* raw =
      destination != nullptr ? zip_open_from_source(destination, ZIP_TRUNCATE, &error) : nullptr;
  if (raw == nullptr) {
    // The destination is still ours if the open failed, and null if creating it was what failed.
    if (destination != nullptr)
      zip_source_free(destination);
    tools::Error err = ZipError(&error);
    zip_error_fini(&error);
    return tools::Wrap(err, "repository fileSystemRepo ZipRecursive Create failed");
  }
  zip_error_fini(&error);
  // From here on an early return discards the archive instead of writing it.
  ZipArchive archive(raw);

  TreePacker packer(ctx, dir, archive.get(), rel, excluded);
  // Gathers the failures of the start checks and of the walk so that they are wrapped in one
  // place.
  tools::Status walked = [&]() -> tools::Status {
    struct stat st {};
    if (rel.empty()) {
      // The root has no parent to look it up in, so it is opened itself; O_PATH is enough for
      // fstat and needs no read permission.
      auto root = dir.Open("", O_PATH);
      if (!root.ok() || ::fstat(root->get(), &st) != 0)
        return tools::Wrap(
            root.ok() ? tools::Error::FromErrno(errno, "lstat", dir.root()) : root.error(),
            "repository fileSystemRepo ZipRecursive func failed");
    } else {
      auto parent = dir.OpenParent(rel);
      if (!parent.ok())
        return tools::Wrap(parent.error(), "repository fileSystemRepo ZipRecursive func failed");
      // The link itself is examined, so a start that is a symbolic link does not count as the
      // directory it points to.
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tools::Wrap(
            tools::Error::FromErrno(errno, "lstat", tools::JoinPath({dir.root(), rel})),
            "repository fileSystemRepo ZipRecursive func failed");
    }
    const std::string start(rel);
    if (!S_ISDIR(st.st_mode))
      return packer.OnFile(-1, start, {LastElement(start), false});
    // Checks again at the open: if the start is no longer a directory, or has become a link since
    // the stat, this fails.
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
    // These are the bytes Little reads as 0x06054b50. The remaining zeros say no entries and a
    // directory of size 0. The record holds no date fields, so ZeroTimestamps is not needed on
    // this path.
    empty[0] = 'P', empty[1] = 'K', empty[2] = 5, empty[3] = 6;
    if (RetryOnEintr([&] { return ::pwrite(archive_fd, empty.data(), empty.size(), 0); }) !=
        static_cast<ssize_t>(empty.size()))
      return tools::Wrap(tools::Error::FromErrno(errno, "write", "archive"),
                         "repository fileSystemRepo ZipRecursive Close failed");
    return tools::Ok();
  }
  // The packed files are read here, through LazyFileSource, so a file that vanished after the walk
  // fails at this step. On failure the handle stays valid: its error is read and ZipArchive
  // discards it. On success zip_close has freed it, hence the release that follows.
  if (zip_close(archive.get()) != 0)
    return tools::Wrap(ZipError(archive.get()),
                       "repository fileSystemRepo ZipRecursive Close failed");
  (void)archive.release();
  // Works on the finished file, as the headers it patches are complete once zip_close has
  // returned.
  if (tools::Status zeroed = ZeroTimestamps(archive_fd); !zeroed.ok())
    return tools::Wrap(zeroed.error(), "repository fileSystemRepo ZipRecursive Close failed");
  return tools::Ok();
}

}  // namespace file_storage::repository
