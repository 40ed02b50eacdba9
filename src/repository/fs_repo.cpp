/*
 * Implements the file-system back end on a confined root directory. Methods that take a bucket, a
 * name or a relative path first turn it into a checked path with Relative, then work through
 * descriptors opened from that root. Saves and path copies share WriteAtomically, which fills a
 * temporary file and renames it into place; both moves share MoveReplacing, which clears an
 * occupied target and tries again. Errors gain the name of the failed step on the way up, and some
 * carry a detail type that code further up looks for. NewFileSystemRepo makes the root and its
 * temporary directory before it builds the object.
 */
#include "src/repository/fs_repo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "src/repository/fs_zip.hpp"
#include "src/repository/metadata.hpp"
#include "tools/core/fault_point.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

// Seconds and nanoseconds are added before the cast to the clock's own tick, so the fraction
// survives: 5 s and 250000000 ns give 5.25 s after the epoch.
std::chrono::system_clock::time_point ToTimePoint(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

DirEntry ToDirEntry(std::string name, const struct stat& st) {
  return DirEntry{std::move(name), static_cast<std::int64_t>(st.st_size),
                  static_cast<std::uint32_t>(st.st_mode), ToTimePoint(st.st_mtim),
                  S_ISDIR(st.st_mode)};
}

FileInfo ToFileInfo(std::string name, const struct stat& st) {
  return FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode),
                  ToTimePoint(st.st_mtim)};
}

// Marks a rename that failed only because something is in the way at the target.
struct TargetExistsDetail : tools::ErrorDetail {};

// Picks out the codes that mean a directory stands at the target, which MoveReplacing can clear.
// rename gives EISDIR when a file meets a directory, and ENOTEMPTY or EEXIST when a directory
// meets a filled one. A file moved onto a file gives none of them, since rename simply replaces
// it. The original error is passed on as the cause.
tools::Error RenameError(int code, std::string_view what) {
  tools::Error err = tools::Error::FromErrno(code, "rename", what);
  if (code == EEXIST || code == ENOTEMPTY || code == EISDIR)
    return tools::Error("the target exists", std::make_shared<TargetExistsDetail>(), err);
  return err;
}

// Has to work on wrapped errors too: CopyFileContents hands over a rename error that
// WriteAtomically has already wrapped.
bool TargetExists(const tools::Error& err) {
  return err.Find<TargetExistsDetail>() != nullptr;
}

// Reads an open file front to back.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    // Uses the descriptor's own position, so each call goes on where the last one ended, and
    // starting over takes a freshly opened descriptor.
    const ssize_t n = RetryOnEintr([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (n < 0)
      return tools::Error::FromErrno(errno, "read", "file");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// Writes the source into a temporary file, flushes it and renames it over root + rel, then makes
// the rename durable, in a flush of the directory shared with the renames made meanwhile. A
// failure at any step leaves the target as it was and no bytes behind.
tools::Result<std::int64_t> WriteAtomically(const tools::Context& ctx, const ConfinedDir& root,
                                            const TemporaryDir& temp_dir,
                                            SharedDirectorySyncs& directory_syncs,
                                            std::string_view rel, ByteSource& source,
                                            const std::string& op) {
  // Opened before the source is read, so an unusable target directory fails without consuming any
  // of it. The rename and the directory flush below use this same descriptor.
  auto parent = root.OpenParent(rel);
  if (!parent.ok())
    return tools::Wrap(parent.error(), op + " Create failed");
  auto temp = temp_dir.CreateFile();
  if (!temp.ok())
    return tools::Wrap(temp.error(), op + " Create failed");

  // Left uninitialised: every byte written is one the source put there.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  std::int64_t written = 0;
  for (;;) {
    if (std::optional<tools::Error> ended = ctx.Err())
      return tools::Wrap(*ended, op + " Copy failed");
    // With 150000 bytes and full reads the chunks are 65536, 65536 and 18928 bytes, then a read of
    // 0 ends the loop with written at 150000. Short reads are fine, since just *n bytes are passed
    // on.
    auto n = source.Read({buffer.get(), kCopyChunk});
    if (!n.ok())
      return tools::Wrap(n.error(), op + " Copy failed");
    if (*n == 0)
      break;
    if (tools::Status status = tools::WriteAll(temp->fd(), {buffer.get(), *n}, "file");
        !status.ok())
      return tools::Wrap(status.error(), op + " Copy failed");
    written += static_cast<std::int64_t>(*n);
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(temp->fd()) != 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "fsync", parent->name), op + " Sync failed");
  // Closed before the rename because close can still report a write error, and by then the old
  // object must not have been replaced.
  if (tools::Status closed = temp->Close(); !closed.ok())
    return tools::Wrap(closed.error(), op + " Close failed");
  tools::FaultPoint("before-rename");
  // The error is rebuilt from its errno so that it can gain TargetExistsDetail, which
  // MoveReplacing looks for after a copy.
  if (tools::Status renamed = temp->RenameTo(parent->dir.get(), parent->name); !renamed.ok())
    return tools::Wrap(RenameError(renamed.error().Errno(), parent->name), op + " Rename failed");
  // Flushing the file doesn't cover its new name; the directory entry needs its own flush before
  // success is reported.
  if (tools::Status synced = directory_syncs.Sync(parent->dir.get()); !synced.ok())
    return tools::Wrap(synced.error(), op + " Sync failed");
  return written;
}

}  // namespace

// Lets root_ check the pieces, then refuses the temporary directory. Only the first element is
// compared: "a/b.txt" gives "a", and a path without a slash is taken whole because find returns
// npos. The result may be empty, which stands for the root itself, so methods that create or
// remove have to handle that case.
tools::Result<std::string> FileSystemRepo::Relative(
    std::initializer_list<std::string_view> pieces) const {
  auto rel = root_.Relative(pieces);
  if (!rel.ok())
    return rel.error();
  const std::string_view first = std::string_view(*rel).substr(0, rel->find('/'));
  if (first == kTemporaryDirName)
    return tools::Error("path \"" + *rel + "\" is reserved for the service's temporary files",
                        std::make_shared<OutsideRootDetail>());
  return rel;
}

tools::Result<std::vector<DirEntry>> FileSystemRepo::ReadDir(std::string_view rel,
                                                             std::string_view op) const {
  std::vector<DirEntry> entries;
  // With the largest possible batch size no batch fills up, so the callback runs once, at the end,
  // with all entries. For an empty directory it doesn't run and the vector stays empty.
  tools::Status read = ReadDirBatches(rel, op, std::numeric_limits<std::size_t>::max(), false,
                                      [&](std::span<const DirEntry> batch) {
                                        entries.assign(batch.begin(), batch.end());
                                        return tools::Ok();
                                      });
  if (!read.ok())
    return read.error();
  return entries;
}

namespace {

// Adds the entry `name` of the directory `dir_fd` with what a stat says of it; an entry removed
// while the directory is read is left out.
tools::Status AddStatted(int dir_fd, const std::string& name, std::vector<DirEntry>& entries,
                         const std::string& prefix) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return tools::Ok();
    return tools::Wrap(tools::Error::FromErrno(errno, "lstat", name), prefix + " Readdir failed");
  }
  entries.push_back(ToDirEntry(name, st));
  return tools::Ok();
}

}  // namespace

// Reads the directory as a stream and hands its entries over in groups: five names with batch_size
// 2 arrive as 2, 2 and 1, four as 2 and 2 with no empty last call. The span is valid only during
// the callback, since the vector behind it is cleared and filled again. Entries come in the file
// system's order, unsorted.
tools::Status FileSystemRepo::ReadDirBatches(std::string_view rel, std::string_view op,
                                             std::size_t batch_size, bool names_only,
                                             const DirEntryBatch& batch) const {
  const std::string prefix = "repository fileSystemRepo " + std::string(op);
  auto fd = root_.Open(rel, O_RDONLY | O_DIRECTORY);
  if (!fd.ok())
    return tools::Wrap(fd.error(), prefix + " Open failed");
  // If fdopendir fails, dir is null, closedir is not called and fd still closes the descriptor.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), &::closedir);
  if (!dir)
    return tools::Wrap(tools::Error::FromErrno(errno, "readdir", rel), prefix + " Readdir failed");
  fd->release();  // the directory stream owns it now
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure, and sets errno only on failure, so errno
  // has to be 0 before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Copied at once, because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // Some file systems report no type; those entries go through a stat instead and then also have
    // size, mode and time filled in. A symbolic link is not DT_DIR, so it isn't listed as a
    // directory.
    if (names_only && entry->d_type != DT_UNKNOWN) {
      DirEntry named;
      named.Name = name;
      named.IsDir = entry->d_type == DT_DIR;
      entries.push_back(std::move(named));
    } else if (tools::Status added = AddStatted(::dirfd(dir.get()), name, entries, prefix);
               !added.ok()) {
      return added;
    }
    if (entries.size() == batch_size) {
      if (tools::Status done = batch(entries); !done.ok())
        return done;
      entries.clear();
    }
    // The stat or the callback above may have left errno set, for example ENOENT from a vanished
    // entry, which would look like a read failure at the end.
    errno = 0;
  }
  if (errno != 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "readdir", rel), prefix + " Readdir failed");
  return entries.empty() ? tools::Ok() : batch(entries);
}

tools::Result<std::vector<DirEntry>> FileSystemRepo::StorageReadDir() const {
  return ReadDir("", "StorageReadDir");
}

tools::Result<std::vector<DirEntry>> FileSystemRepo::BucketReadDir(std::string_view bucket) const {
  auto rel = Relative({bucket});
  if (!rel.ok())
    return tools::Wrap(rel.error(), "repository fileSystemRepo BucketReadDir Open failed");
  return ReadDir(*rel, "BucketReadDir");
}

tools::Status FileSystemRepo::BucketReadDirBatches(std::string_view bucket, std::size_t batch_size,
                                                   const DirEntryBatch& batch) const {
  auto rel = Relative({bucket});
  if (!rel.ok())
    return tools::Wrap(rel.error(), "repository fileSystemRepo BucketReadDir Open failed");
  return ReadDirBatches(*rel, "BucketReadDir", batch_size, true, batch);
}

// Shared by GetBucketInfo, GetFileInfo, IsDir and StatObject. Errors come back without a step
// name, so each caller adds its own.
tools::Result<FileSystemRepo::Status> FileSystemRepo::Stat(
    std::initializer_list<std::string_view> pieces) const {
  auto rel = Relative(pieces);
  if (!rel.ok())
    return rel.error();
  // O_PATH gives a descriptor that fstat accepts and needs no read permission on the object.
  auto fd = root_.Open(*rel, O_PATH);
  if (!fd.ok())
    return fd.error();
  // The name is taken from the root and the path joined, so an empty path yields the root
  // directory's own name.
  Status status{std::string(tools::LastPathElement(tools::JoinPath({root_.root(), *rel}))), {}};
  if (::fstat(fd->get(), &status.st) != 0)
    return tools::Error::FromErrno(errno, "stat", *rel);
  return status;
}

tools::Result<DirEntry> FileSystemRepo::GetBucketInfo(std::string_view bucket) const {
  auto status = Stat({bucket});
  if (!status.ok())
    return tools::Wrap(status.error(), "repository fileSystemRepo GetBucketInfo Stat failed");
  return ToDirEntry(std::move(status->name), status->st);
}

tools::Result<FileInfo> FileSystemRepo::GetFileInfo(const tools::Context&, std::string_view bucket,
                                                    std::string_view name) const {
  auto status = Stat({bucket, name});
  if (!status.ok())
    return tools::Wrap(status.error(), "repository fileSystemRepo GetFileInfo Stat failed");
  return ToFileInfo(std::move(status->name), status->st);
}

tools::Result<bool> FileSystemRepo::IsDir(const tools::Context&,
                                          std::string_view relative_path) const {
  auto status = Stat({relative_path});
  if (!status.ok())
    return tools::Wrap(status.error(), "repository fileSystemRepo IsDir Stat failed");
  return S_ISDIR(status->st.st_mode);
}

tools::Status FileSystemRepo::CreateBucket(const tools::Context&, std::string_view bucket) const {
  constexpr const char* kFailed = "repository fileSystemRepo CreateBucket Mkdir failed";
  auto rel = Relative({bucket});
  if (!rel.ok())
    return tools::Wrap(rel.error(), kFailed);
  if (rel->empty())
    return tools::Ok();  // the root itself exists
  auto parent = root_.OpenParent(*rel);
  if (!parent.ok())
    return tools::Wrap(parent.error(), kFailed);
  // Trying mkdir and accepting EEXIST, instead of testing first, lets two requests create the same
  // bucket at once and both succeed. The process's umask narrows the mode 0777.
  if (RetryOnEintr([&] { return ::mkdirat(parent->dir.get(), parent->name.c_str(), 0777); }) != 0 &&
      errno != EEXIST)
    return tools::Wrap(tools::Error::FromErrno(errno, "mkdir", *rel), kFailed);
  return tools::Ok();
}

// Looks the object up first, because its kind decides the removal: a directory goes with its tree,
// anything else with a single unlink. A missing object is success both at the lookup and at the
// unlink, so a repeated or concurrent delete of a file doesn't fail.
tools::Status FileSystemRepo::DeleteFile(const tools::Context& ctx,
                                         const FileMetadata& file) const {
  auto info = GetFileInfo(ctx, file.BucketName, file.Name);
  if (!info.ok()) {
    if (info.error().IsNotExist())
      return tools::Ok();
    return tools::Wrap(info.error(), "repository fileSystemRepo DeleteFile GetFileInfo failed");
  }
  auto rel = Relative({file.BucketName, file.Name});
  if (!rel.ok())
    return tools::Wrap(rel.error(), "repository fileSystemRepo DeleteFile GetFileInfo failed");
  // An empty bucket and name lead to the root, which exists, so the lookup above doesn't stop
  // them; without this test the removal would be aimed at the whole store.
  if (rel->empty())
    return tools::Ok();  // never the root itself
  const std::string step = info->IsDir ? "repository fileSystemRepo DeleteFile RemoveAll failed"
                                       : "repository fileSystemRepo DeleteFile Remove failed";
  auto parent = root_.OpenParent(*rel);
  if (!parent.ok())
    return tools::Wrap(parent.error(), step);
  if (info->IsDir) {
    if (tools::Status removed = RemoveAllAt(parent->dir.get(), parent->name); !removed.ok())
      return tools::Wrap(removed.error(), step);
    return tools::Ok();
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
    return tools::Wrap(tools::Error::FromErrno(errno, "remove", *rel), step);
  return tools::Ok();
}

tools::Result<std::int64_t> FileSystemRepo::SaveFile(const tools::Context& ctx,
                                                     std::string_view bucket, std::string_view name,
                                                     ByteSource& source) const {
  auto rel = Relative({bucket, name});
  if (!rel.ok())
    return tools::Wrap(rel.error(), "repository fileSystemRepo SaveFile Create failed");
  return WriteAtomically(ctx, root_, temp_, directory_syncs_, *rel, source,
                         "repository fileSystemRepo SaveFile");
}

tools::Result<std::unique_ptr<PendingObject>> FileSystemRepo::MarkPending(
    std::string_view bucket, std::string_view name) const {
  auto rel = Relative({bucket, name});
  if (!rel.ok())
    return tools::Wrap(rel.error(), "repository fileSystemRepo MarkPending NotePending failed");
  // Only the path is noted and the object itself isn't touched here. The note has to be made
  // before the object is placed, or a crash in between would leave the object without one.
  auto note = temp_.NotePending(*rel);
  if (!note.ok())
    return tools::Wrap(note.error(), "repository fileSystemRepo MarkPending NotePending failed");
  return note;
}

tools::Result<std::vector<std::string>> FileSystemRepo::RecoverInterrupted(
    const std::function<tools::Result<bool>(std::string_view relative_path)>& committed) const {
  auto removed = temp_.RecoverAbandoned(committed);
  if (!removed.ok())
    return tools::Wrap(removed.error(),
                       "repository fileSystemRepo RecoverInterrupted RecoverAbandoned failed");
  return removed;
}

tools::Result<File> FileSystemRepo::OpenFile(const tools::Context&, std::string_view bucket,
                                             std::string_view name) const {
  constexpr const char* kFailed = "repository fileSystemRepo OpenFile Open failed";
  auto rel = Relative({bucket, name});
  if (!rel.ok())
    return tools::Wrap(rel.error(), kFailed);
  auto fd = root_.Open(*rel, O_RDONLY);
  if (!fd.ok())
    return tools::Wrap(fd.error(), kFailed);
  // release hands the descriptor to FileStorageFile, which closes it from now on; with get both
  // owners would close the same number.
  return File(std::make_unique<FileStorageFile>(fd->release()));
}

namespace {
constexpr const char* kMoveDeleteFailed =
    "repository fileSystemRepo MoveAndOverwriteFile DeleteFile failed";
constexpr const char* kMoveInnerFailed =
    "repository fileSystemRepo MoveAndOverwriteFile RenameInner failed";
constexpr const char* kMoveOuterFailed =
    "repository fileSystemRepo MoveAndOverwriteFile RenameOuter failed";

// Runs `move` once; when it fails because the target exists, removes the target and runs it
// once more.
template <class Move>
tools::Status MoveReplacing(const ConfinedDir& root, std::string_view target_rel, Move&& move) {
  // Trying first lets rename replace a plain file in one step, with no moment when the name is
  // missing. The removal below runs only when rename can't do that. move must be callable twice
  // and leave the source intact when it fails.
  tools::Status first = move();
  if (first.ok())
    return first;
  if (!TargetExists(first.error()))
    return tools::Wrap(first.error(), kMoveOuterFailed);
  auto parent = root.OpenParent(target_rel);
  if (!parent.ok())
    return tools::Wrap(parent.error(), kMoveDeleteFailed);
  if (tools::Status removed = RemoveAllAt(parent->dir.get(), parent->name); !removed.ok())
    return tools::Wrap(removed.error(), kMoveDeleteFailed);
  if (tools::Status second = move(); !second.ok())
    return tools::Wrap(second.error(), kMoveInnerFailed);
  return tools::Ok();
}
}  // namespace

tools::Status FileSystemRepo::MoveAndOverwriteFile(const tools::Context&,
                                                   std::string_view source_bucket,
                                                   std::string_view target_bucket,
                                                   std::string_view source_name,
                                                   std::string_view target_name) const {
  auto source_rel = Relative({source_bucket, source_name});
  if (!source_rel.ok())
    return tools::Wrap(source_rel.error(), kMoveOuterFailed);
  auto target_rel = Relative({target_bucket, target_name});
  if (!target_rel.ok())
    return tools::Wrap(target_rel.error(), kMoveOuterFailed);
  auto source = root_.OpenParent(*source_rel);
  if (!source.ok())
    return tools::Wrap(source.error(), kMoveOuterFailed);
  auto target = root_.OpenParent(*target_rel);
  if (!target.ok())
    return tools::Wrap(target.error(), kMoveOuterFailed);
  return MoveReplacing(root_, *target_rel, [&]() -> tools::Status {
    // No bytes are copied, so this suits directories too. Source and target must lie on one file
    // system: across two, rename fails with EXDEV, which RenameError doesn't count as an existing
    // target, so there is no second try.
    if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(),
                   target->name.c_str()) != 0)
      return RenameError(errno, *source_rel + " " + *target_rel);
    return tools::Ok();
  });
}

tools::Status FileSystemRepo::CopyFileContents(const tools::Context& ctx,
                                               std::string_view source_rel,
                                               std::string_view target_rel) const {
  // Opened anew on each call, which MoveReplacing relies on: a second copy must start at byte 0,
  // while the first reader has already run to the end.
  auto source = root_.Open(source_rel, O_RDONLY);
  if (!source.ok())
    return source.error();
  FdSource reader(source->get());
  auto written = WriteAtomically(ctx, root_, temp_, directory_syncs_, target_rel, reader,
                                 "repository fileSystemRepo copyFileContents");
  if (!written.ok())
    return written.error();
  return tools::Ok();
}

tools::Status FileSystemRepo::MoveAndOverwriteFileByPath(const tools::Context& ctx,
                                                         std::string_view source_relative_path,
                                                         std::string_view target_bucket,
                                                         std::string_view target_name) const {
  auto source_rel = Relative({source_relative_path});
  if (!source_rel.ok())
    return tools::Wrap(source_rel.error(), kMoveOuterFailed);
  auto target_rel = Relative({target_bucket, target_name});
  if (!target_rel.ok())
    return tools::Wrap(target_rel.error(), kMoveOuterFailed);
  return MoveReplacing(root_, *target_rel,
                       [&] { return CopyFileContents(ctx, *source_rel, *target_rel); });
}

tools::Result<std::int64_t> FileSystemRepo::UnpackZip(const tools::Context& ctx, File& archive,
                                                      std::int64_t size, std::string_view bucket,
                                                      std::string_view name) const {
  auto rel = Relative({bucket, name});
  // The archive is closed on this path too, because UnpackZip has taken over closing it from the
  // caller, even when the target path is refused.
  if (!rel.ok()) {
    (void)archive.Close();
    return tools::Wrap(rel.error(), "repository fileSystemRepo UnpackZip NewReader failed");
  }
  return UnpackZipBeneath(ctx, root_, *rel, archive, size, archive_limits_);
}

namespace {

// Keeps the cause inside and adds the detail that tells a missing object from a failing store.
tools::Error NotFound(const tools::Error& cause, std::string message) {
  return tools::Error(std::move(message), std::make_shared<ObjectNotFoundDetail>(), cause);
}

}  // namespace

tools::Result<StoredObject> FileSystemRepo::OpenObject(const tools::Context&,
                                                       std::string_view relative_path) const {
  constexpr const char* kFailed = "repository fileSystemRepo OpenObject Open failed";
  auto rel = Relative({relative_path});
  if (!rel.ok())
    return NotFound(rel.error(), kFailed);
  auto fd = root_.Open(*rel, O_RDONLY);
  if (!fd.ok())
    return NotFound(fd.error(), kFailed);
  // The facts come from the opened descriptor, so they describe the very file that will be read. A
  // failure here isn't marked as not found, since the object could be opened.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "stat", *rel),
                       "repository fileSystemRepo OpenObject Stat failed");
  FileInfo info =
      ToFileInfo(std::string(tools::LastPathElement(tools::JoinPath({root_.root(), *rel}))), st);
  return StoredObject{File(std::make_unique<FileStorageFile>(fd->release())), std::move(info)};
}

tools::Result<FileInfo> FileSystemRepo::StatObject(const tools::Context&,
                                                   std::string_view relative_path) const {
  auto status = Stat({relative_path});
  if (!status.ok())
    return NotFound(status.error(), "repository fileSystemRepo StatObject Stat failed");
  return ToFileInfo(std::move(status->name), status->st);
}

tools::Result<ScratchFile> FileSystemRepo::CreateScratchFile() const {
  return CreateScratchFileIn(root_, "repository fileSystemRepo CreateScratchFile");
}

tools::Status FileSystemRepo::ZipRecursive(const tools::Context& ctx,
                                           std::string_view relative_path,
                                           ScratchFile& archive) const {
  // A refused path is wrapped twice below so that it reads like a failure inside ZipTreeBeneath,
  // which adds the same two texts in the same order.
  auto rel = Relative({relative_path});
  if (!rel.ok())
    return tools::Wrap(
        tools::Wrap(rel.error(), "repository fileSystemRepo ZipRecursive func failed"),
        "repository fileSystemRepo ZipRecursive Walk failed");
  // The exclusion matters when the root itself is packed; under any other start no path equals
  // this top-level name.
  return ZipTreeBeneath(ctx, root_, *rel, archive.fd(), kTemporaryDirName);
}

tools::Result<std::unique_ptr<FileRepo>> NewFileSystemRepo(std::string_view root_path,
                                                           ArchiveLimits archive_limits) {
  if (root_path.empty())
    return tools::Error("storage root path is not set, please specify path in app config");
  std::error_code failed;
  // The error_code overload reports a failure instead of throwing, and directories that already
  // exist are no error.
  std::filesystem::create_directories(std::filesystem::path(root_path), failed);
  if (failed)
    return tools::Wrap(tools::Error::FromErrno(failed.value(), "mkdir", root_path),
                       "repository - NewFileRepo MkdirAll failed");
  // Made now rather than at the first upload: the HTTP server spools there from the start.
  if (auto tmp = OpenTemporaryDir(ConfinedDir(root_path)); !tmp.ok())
    return tools::Wrap(tmp.error(), "repository - NewFileRepo MkdirAll failed");
  return std::unique_ptr<FileRepo>(std::make_unique<FileSystemRepo>(root_path, archive_limits));
}

}  // namespace file_storage::repository
