/*
 * Copies folder trees between the disk and a bucket, one file at a time. CopyUp walks the folder
 * with an UploadVisitor, which opens each file and hands it to the client as a FileSource.
 * CopyDown lists the objects, turns each key into a checked relative path and passes it to a
 * single Downloader, which fills a LocalFile and commits it once the size matches. Both directions
 * count bytes on the caller's Report as they pass.
 */
#include "mcli/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "src/repository/confined_dir.hpp"
#include "src/repository/tree_walk.hpp"
#include "src/s3/object_reader.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/path.hpp"
#include "tools/core/unique_fd.hpp"

namespace mcli {
namespace {

namespace s3 = file_storage::s3;
using file_storage::repository::ConfinedDir;
using file_storage::repository::TreeVisitor;
using file_storage::repository::WalkEntry;
using tools::RetryOnEintr;
using tools::UniqueFd;

// Reads of this size go straight from the store into the buffer: few requests per object and
// a fixed amount of memory.
constexpr std::size_t kDownloadBuffer = 8 << 20;

std::string RemoteName(const std::string& bucket, std::string_view key) {
  return bucket + "/" + std::string(key);
}

// A local file read front to back into an upload, counted on the report as it goes.
class FileSource final : public s3::Reader {
 public:
  // The descriptor is borrowed and not closed here, so its owner must keep it open until the
  // upload ends.
  FileSource(int fd, std::string name, Report& report)
      : fd_(fd), name_(std::move(name)), report_(report) {}
  // A result of 0 means the end of the file, as with read itself. Bytes are counted when they
  // leave the disk, not when the store has confirmed them.
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (n < 0)
      return tools::Error::FromErrno(errno, "read", name_);
    report_.Advance(n);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::string name_;
  Report& report_;
};

// Turns the files met by the tree walk into objects. It holds references to CopyUp's arguments, so
// it must not outlive that call.
class UploadVisitor final : public TreeVisitor {
 public:
  UploadVisitor(const tools::Context& ctx, const s3::Client& client, const std::string& folder,
                const std::string& bucket, const std::string& prefix, Report& report)
      : ctx_(ctx),
        client_(client),
        folder_(folder),
        bucket_(bucket),
        prefix_(prefix),
        report_(report) {}

  tools::Status OnDirectory(const std::string&, std::vector<WalkEntry>& entries) override {
    // Directories list their entries in no fixed order; sorting in place puts them in byte order
    // of their names.
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
    return tools::Ok();
  }

  tools::Status OnFile(int dir_fd, const std::string& rel, const WalkEntry& entry) override {
    const std::string local = tools::JoinPath({folder_, rel});
    // Opened relative to the directory already held, so renaming a parent meanwhile does not lead
    // elsewhere. O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO
    // without a writer from hanging the open.
    UniqueFd fd(RetryOnEintr([&] {
      return ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.valid()) {
      // ENXIO is what opening a socket gives. Both cases are skipped and reported, so one odd
      // entry does not end the copy.
      if (errno == ELOOP || errno == ENXIO) {
        report_.Skipped(local, errno == ELOOP ? "a symbolic link" : "not a regular file");
        return tools::Ok();
      }
      if (errno == ENOENT)  // removed while the copy runs
        return tools::Ok();
      return tools::Error::FromErrno(errno, "open", local);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return tools::Error::FromErrno(errno, "stat", local);
    // Asked of the open descriptor, so the answer is about the very file that will be read. FIFOs
    // and devices that did open are caught here.
    if (!S_ISREG(st.st_mode)) {
      report_.Skipped(local, "not a regular file");
      return tools::Ok();
    }
    // Prefix "a/b" and path "c/d.txt" give "a/b/c/d.txt". An empty prefix must add no slash: a key
    // that starts with one would be refused by LocalRelativePath on the way back.
    const std::string key = prefix_.empty() ? rel : prefix_ + "/" + rel;
    FileSource source(fd.get(), local, report_);
    auto put = client_.PutObject(ctx_, bucket_, key, source, st.st_size);
    if (!put.ok())
      return tools::Wrap(put.error(), "upload " + local);
    report_.Copied(local, RemoteName(bucket_, key), st.st_size);
    return tools::Ok();
  }

  tools::Status OnLeave(int, const std::string&, const std::string&) override {
    return tools::Ok();
  }

 private:
  const tools::Context& ctx_;
  const s3::Client& client_;
  const std::string& folder_;
  const std::string& bucket_;
  const std::string& prefix_;
  Report& report_;
};

// A file written in its directory without a name, or (where the file system cannot do that)
// under a hidden temporary one, and given its name only once it is whole.
class LocalFile {
 public:
  // Tries a file with no name first: the kernel frees it when the descriptor closes, so even a
  // killed process leaves nothing behind. `dir_fd` is borrowed and must stay open as long as the
  // LocalFile lives.
  static tools::Result<LocalFile> Create(int dir_fd, std::string path) {
    LocalFile file(dir_fd, std::move(path));
    file.fd_ = UniqueFd(RetryOnEintr(
        [&] { return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); }));
    if (file.fd_.valid())
      return file;
    // These are the errors by which a kernel or file system shows that it lacks O_TMPFILE;
    // anything else, such as a full disk, is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return tools::Error::FromErrno(errno, "create", file.path_);
    file.temporary_ = TemporaryName();
    file.fd_ = UniqueFd(RetryOnEintr([&] {
      return ::openat(dir_fd, file.temporary_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                      0644);
    }));
    if (!file.fd_.valid())
      return tools::Error::FromErrno(errno, "create", file.path_);
    return file;
  }

  // The source must end up with an empty temporary name, or its destructor would unlink the file
  // this object is still writing. A plain string move does not promise that, hence the exchange.
  LocalFile(LocalFile&& other) noexcept
      : dir_fd_(other.dir_fd_),
        path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        temporary_(std::exchange(other.temporary_, {})) {}
  LocalFile& operator=(LocalFile&&) = delete;
  // Removes a file that was not committed. Commit clears the name, and an unnamed file needs no
  // unlink.
  ~LocalFile() {
    if (!temporary_.empty())
      ::unlinkat(dir_fd_, temporary_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Puts the whole file in place under `name`, replacing what is there.
  tools::Status Commit(const std::string& name) {
    // linkat cannot replace an existing file, so an unnamed file first gets a temporary name and
    // is then renamed like the other kind.
    if (temporary_.empty()) {
      temporary_ = TemporaryName();
      // Linking through /proc with AT_SYMLINK_FOLLOW reaches the open file itself and needs no
      // special privilege.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, temporary_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Nothing was linked, so the destructor must find no name to remove.
        temporary_.clear();
        return tools::Error::FromErrno(errno, "link", path_);
      }
    }
    // The rename swaps old for new in one step, and replaces a symbolic link itself, not its
    // target. On failure the temporary name stays set and the destructor cleans up.
    if (::renameat(dir_fd_, temporary_.c_str(), dir_fd_, name.c_str()) != 0)
      return tools::Error::FromErrno(errno, "rename", path_);
    temporary_.clear();
    return tools::Ok();
  }

 private:
  LocalFile(int dir_fd, std::string path) : dir_fd_(dir_fd), path_(std::move(path)) {}

  static std::string TemporaryName() {
    // The process id separates running processes and the atomic counter separates files within
    // one, across threads too.
    static std::atomic<unsigned> counter{0};
    return ".mcli-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  int dir_fd_;
  std::string path_;
  UniqueFd fd_;
  std::string temporary_;  // the name the file has while it is being made, if any
};

// Saves one object per call and reuses a single buffer of 8 << 20 = 8388608 bytes. It refers to
// the bucket and folder strings of its caller, which must outlive it.
class Downloader {
 public:
  Downloader(const tools::Context& ctx, const s3::Client& client, const std::string& bucket,
             const std::string& folder, Report& report)
      : ctx_(ctx),
        client_(client),
        bucket_(bucket),
        folder_(folder),
        target_(folder),
        report_(report),
        buffer_(kDownloadBuffer) {}

  tools::Status Object(const s3::ObjectInfo& object, const std::string& rel) {
    const std::string local = tools::JoinPath({folder_, rel});
    // The key has to be tested, not `rel`: LocalRelativePath has already cut the final slash, so
    // "a/b/" arrives as "a/b".
    if (object.key.ends_with('/')) {  // a folder marker: the folder, nothing else
      if (auto made = target_.MkdirAll(rel, 0755); !made.ok())
        return made.error();
      return tools::Ok();
    }
    // The parents are made at need, since a listing may hold "a/b.txt" without any object for "a".
    auto dir = target_.MkdirAll(tools::ParentPath(rel), 0755);
    if (!dir.ok())
      return dir.error();
    // Made before the request, so a folder that cannot be written fails without fetching anything.
    // Every return before Commit drops the partial file through the destructor.
    auto file = LocalFile::Create(dir->get(), local);
    if (!file.ok())
      return file.error();
    auto reader = client_.GetObject(ctx_, bucket_, object.key);
    if (!reader.ok())
      return tools::Wrap(reader.error(), "download " + RemoteName(bucket_, object.key));
    std::int64_t copied = 0;
    for (;;) {
      auto n = reader->Read(buffer_);
      if (!n.ok())
        return tools::Wrap(n.error(), "download " + RemoteName(bucket_, object.key));
      if (*n == 0)
        break;
      if (tools::Status written =
              tools::WriteAll(file->fd(), std::string_view(buffer_.data(), *n), local);
          !written)
        return written;
      copied += static_cast<std::int64_t>(*n);
      report_.Advance(static_cast<std::int64_t>(*n));
    }
    // Compared with the size from the listing: a body cut short, or an object replaced meanwhile
    // by one of another size, is not put in place.
    if (copied != object.size)
      return tools::Error("download " + RemoteName(bucket_, object.key) + ": got " +
                          std::to_string(copied) + " bytes of " + std::to_string(object.size));
    // Only the last element is passed, because the file's directory is already the parent of
    // `rel`.
    if (tools::Status placed = file->Commit(std::string(tools::LastPathElement(rel))); !placed)
      return placed;
    report_.Copied(RemoteName(bucket_, object.key), local, copied);
    return tools::Ok();
  }

 private:
  const tools::Context& ctx_;
  const s3::Client& client_;
  const std::string& bucket_;
  const std::string& folder_;
  ConfinedDir target_;
  Report& report_;
  std::vector<char> buffer_;
};

}  // namespace

// With prefix "docs/", the key "docs/a/b.txt" gives "a/b.txt" and "docs/../x" is refused. The key
// must begin with the prefix: only its length is used, and a key shorter than it would make substr
// throw.
tools::Result<std::string> LocalRelativePath(std::string_view key, std::string_view prefix) {
  std::string_view rel = key.substr(prefix.size());
  const auto refused = [&](std::string_view why) {
    return tools::Error("key " + std::string(key) + " is refused: " + std::string(why));
  };
  if (rel.starts_with('/'))
    return refused("it is an absolute path");
  // One slash is cut and no more, so "a//" becomes "a/" and its empty last element is refused
  // below.
  if (rel.ends_with('/'))
    rel.remove_suffix(1);
  if (rel.empty())
    return refused("it names no file below the prefix");
  std::size_t i = 0;
  // The "<=" lets the loop see the empty element after a final slash. For "a/b" of size 3, `i`
  // goes 0, 2, 4 and stops.
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos)
      j = rel.size();
    const std::string_view element = rel.substr(i, j - i);
    if (element == "..")
      return refused("a \"..\" element would lead outside the target folder");
    if (element.empty() || element == ".")
      return refused("an empty or \".\" element has no place in a folder");
    // System calls end a path at the first NUL, so the file would get a shorter name than the key
    // says.
    if (element.find('\0') != std::string_view::npos)
      return refused("it holds a NUL byte");
    i = j + 1;
  }
  return std::string(rel);
}

tools::Status CopyUp(const tools::Context& ctx, const s3::Client& client, const std::string& folder,
                     const std::string& bucket, const std::string& prefix, Report& report) {
  // O_DIRECTORY makes a plain file given as the source fail here. A link given as the folder
  // itself is followed, unlike links found below it.
  UniqueFd start(
      RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!start.valid())
    return tools::Error::FromErrno(errno, "open", folder);
  UploadVisitor visitor(ctx, client, folder, bucket, prefix, report);
  return file_storage::repository::WalkTree(std::move(start), "", visitor);
}

tools::Status CopyDown(const tools::Context& ctx, const s3::Client& client,
                       const std::string& bucket, const std::string& prefix,
                       const std::string& folder, Report& report) {
  // Checked first, so that a mistyped bucket leaves no folder behind.
  auto exists = client.BucketExists(ctx, bucket);
  if (!exists.ok())
    return exists.error();
  if (!*exists)
    return tools::Error("bucket " + bucket + " does not exist");
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // no error.
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed)
    return tools::Error::FromErrno(failed.value(), "mkdir", folder);
  Downloader downloader(ctx, client, bucket, folder, report);
  // The slash keeps a copy of "doc" from also taking "docs/x", and the same string is what gets
  // cut from each key.
  const std::string listed = prefix.empty() ? "" : prefix + "/";
  s3::ListOptions options;
  options.prefix = listed;
  // Each object is checked and saved as the listing reaches it, so a refused key may come after
  // other files are already in place.
  tools::Status copied =
      client.ListObjects(ctx, bucket, options, [&](const s3::ObjectInfo& object) -> tools::Status {
        if (object.key == listed)  // the marker of the folder copied from
          return tools::Ok();
        auto rel = LocalRelativePath(object.key, listed);
        if (!rel.ok())
          return rel.error();
        return downloader.Object(object, *rel);
      });
  if (!copied)
    return copied;
  // One syncfs flushes the file system that holds the folder, data and renames alike, in place of
  // an fsync for each file.
  UniqueFd dir(RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!dir.valid() || ::syncfs(dir.get()) != 0)
    return tools::Error::FromErrno(errno, "sync", folder);
  return tools::Ok();
}

}  // namespace mcli
