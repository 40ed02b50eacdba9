// The storage back ends behind one interface: the file system or an S3 store, chosen once at
// wiring time. Use cases, download handlers and jobs reach stored bytes only through FileRepo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {

struct FileMetadata;

// A byte source read once, front to back. HTTP multipart bodies and AMQP payloads implement it so
// that an upload never has to be held whole in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to buffer.size() bytes; 0 means the source has ended.
  virtual tools::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // How many bytes the source yields, when that is known before reading (an object store takes
  // such a source in one request).
  virtual std::optional<std::int64_t> Length() const { return std::nullopt; }
};

// Facts about one stored object (or a bucket, for an empty name).
struct FileInfo {
  std::string Name;  // last element of the path
  std::int64_t Size = 0;
  bool IsDir = false;
  std::chrono::system_clock::time_point ModTime;
};

// One directory entry as the file system reports it (symbolic links are not followed).
struct DirEntry {
  std::string Name;
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

// What an unpacked archive may grow to. Archives are untrusted input: a few kilobytes can
// inflate to terabytes or to millions of entries. Zero leaves a limit off.
struct ArchiveLimits {
  std::int64_t max_unpacked_size = 0;  // bytes actually written, whatever the archive declares
  std::int64_t max_entries = 0;
  std::int64_t max_depth = 0;  // path elements of an entry below the target directory
  std::int64_t max_ratio = 0;  // unpacked bytes per byte of the archive
};

// Marks an unpack refused because the archive breaks one of its ArchiveLimits.
struct ArchiveLimitDetail : tools::ErrorDetail {
  explicit ArchiveLimitDetail(std::string broken) : broken(std::move(broken)) {}
  std::string broken;  // which limit, in words
};

// An open local file, readable from any position. Closed on destruction.
class FileStorageFile {
 public:
  explicit FileStorageFile(int fd) : fd_(fd) {}
  FileStorageFile(const FileStorageFile&) = delete;
  FileStorageFile& operator=(const FileStorageFile&) = delete;
  ~FileStorageFile();

  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) const;
  // Closing twice is harmless; only the first close can fail.
  tools::Status Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// An open reader of an S3 object, readable from any position.
class S3File {
 public:
  virtual ~S3File() = default;
  virtual tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) = 0;
  // Reads a range that ends at `end` front to back, in one request for all of it.
  virtual tools::Result<std::size_t> ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                                  std::int64_t end) = 0;
  virtual tools::Status Close() = 0;
};

// What OpenFile returns: exactly one of a local file or an S3 object reader. The receiver closes
// it (the file-system UnpackZip closes the local file itself); destruction closes it as well.
class File {
 public:
  explicit File(std::unique_ptr<FileStorageFile> file) : handle_(std::move(file)) {}
  explicit File(std::unique_ptr<S3File> file) : handle_(std::move(file)) {}

  FileStorageFile* file_storage_file() const;
  S3File* s3_file() const;

  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) const;
  // ReadAt for a range that ends at `end` and is read front to back: an S3 object sends all of
  // it in one answer.
  tools::Result<std::size_t> ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                          std::int64_t end) const;
  tools::Status Close();

 private:
  std::variant<std::unique_ptr<FileStorageFile>, std::unique_ptr<S3File>> handle_;
};

// Marks a failure of the read side that means there is no object to read at the path: missing,
// refused (outside the root, the temporary directory), or not to be opened. Other failures are
// the store's.
struct ObjectNotFoundDetail : tools::ErrorDetail {};

// A stored object opened for reading, with the facts a download needs: Info.Name (the last
// path element) gives the content type, Info.ModTime the date of the answer.
struct StoredObject {
  File Content;  // in the file-system back end an open local file (sent with sendfile)
  FileInfo Info;
};

// An unnamed temporary file beside the stored objects, readable and writable at any position:
// nothing of it is left once it is closed, even when the process dies.
class ScratchFile {
 public:
  explicit ScratchFile(tools::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  tools::Result<std::int64_t> Size() const;

 private:
  tools::UniqueFd fd_;
};

// An object being made for a record that is not committed yet. Until it is settled, a crash of
// the process leaves a note behind, and the next start removes the object unless its record
// exists by then; so a crash between placing the object and committing its record never leaves
// an object without a record, and never takes one whose record committed.
class PendingObject {
 public:
  virtual ~PendingObject() = default;
  // The object's fate is decided: its record committed, or the object was removed again.
  // Without this call the note stays for the next start.
  virtual void Settle() = 0;
};

class FileRepo {
 public:
  virtual ~FileRepo() = default;

  // Entries of one bucket directory.
  virtual tools::Result<std::vector<DirEntry>> BucketReadDir(std::string_view bucket) const = 0;
  // The names of the same entries and whether each is a directory (nothing else is filled in:
  // the listing's own types spare a stat per entry), handed over as they are read, at most
  // batch_size at a time. A failing callback ends the read and its error is returned as it is.
  using DirEntryBatch = std::function<tools::Status(std::span<const DirEntry> batch)>;
  virtual tools::Status BucketReadDirBatches(std::string_view bucket, std::size_t batch_size,
                                             const DirEntryBatch& batch) const = 0;
  // Makes a bucket; an existing one is success.
  virtual tools::Status CreateBucket(const tools::Context& ctx, std::string_view bucket) const = 0;
  // Removes the object the record describes (a directory with its tree); a missing one is success.
  virtual tools::Status DeleteFile(const tools::Context& ctx, const FileMetadata& file) const = 0;
  virtual tools::Result<DirEntry> GetBucketInfo(std::string_view bucket) const = 0;
  // Facts about one object; with an empty name, about the bucket itself.
  virtual tools::Result<FileInfo> GetFileInfo(const tools::Context& ctx, std::string_view bucket,
                                              std::string_view name) const = 0;
  // Whether the path relative to the storage root is a directory.
  virtual tools::Result<bool> IsDir(const tools::Context& ctx,
                                    std::string_view relative_path) const = 0;
  // Moves an object, replacing whatever the target holds.
  virtual tools::Status MoveAndOverwriteFile(const tools::Context& ctx,
                                             std::string_view source_bucket,
                                             std::string_view target_bucket,
                                             std::string_view source_name,
                                             std::string_view target_name) const = 0;
  // Copies the object at a relative path into a bucket under a new name, replacing the target.
  virtual tools::Status MoveAndOverwriteFileByPath(const tools::Context& ctx,
                                                   std::string_view source_relative_path,
                                                   std::string_view target_bucket,
                                                   std::string_view target_name) const = 0;
  virtual tools::Result<File> OpenFile(const tools::Context& ctx, std::string_view bucket,
                                       std::string_view name) const = 0;
  // Writes an object from a stream, replacing an existing one; returns the bytes written.
  virtual tools::Result<std::int64_t> SaveFile(const tools::Context& ctx, std::string_view bucket,
                                               std::string_view name, ByteSource& source) const = 0;
  // Notes that bucket/name is about to be made for an uncommitted record (see PendingObject).
  virtual tools::Result<std::unique_ptr<PendingObject>> MarkPending(
      std::string_view bucket, std::string_view name) const = 0;
  // Start-up, before the stored objects are reconciled with the records: removes what ended
  // processes left half done. An object they marked pending stays only when `committed` finds
  // its record. Returns the relative paths of the removed objects.
  virtual tools::Result<std::vector<std::string>> RecoverInterrupted(
      const std::function<tools::Result<bool>(std::string_view relative_path)>& committed)
      const = 0;
  // Entries directly under the storage root.
  virtual tools::Result<std::vector<DirEntry>> StorageReadDir() const = 0;
  // Unpacks a zip archive into a new directory object; returns the bytes of all unpacked files.
  virtual tools::Result<std::int64_t> UnpackZip(const tools::Context& ctx, File& archive,
                                                std::int64_t size, std::string_view bucket,
                                                std::string_view name) const = 0;

  // The read side. Paths are relative to the storage root: bucket "/" name, or a path inside a
  // directory object. A path that leads out of the root or into the service's temporary
  // directory, or that holds a NUL byte, is refused before the store is asked.
  //
  // Opens an object (a directory object too) for reading at any position, with its facts.
  virtual tools::Result<StoredObject> OpenObject(const tools::Context& ctx,
                                                 std::string_view relative_path) const = 0;
  // The facts of an object without opening it.
  virtual tools::Result<FileInfo> StatObject(const tools::Context& ctx,
                                             std::string_view relative_path) const = 0;
  // A temporary file for the caller: for an archive being packed, for instance.
  virtual tools::Result<ScratchFile> CreateScratchFile() const = 0;
  // Packs the tree at relative_path (a single object is packed under its own name) into a zip
  // archive written to `archive`, an empty scratch file. The archive never has to fit in memory:
  // a directory may be far larger than the service's memory.
  virtual tools::Status ZipRecursive(const tools::Context& ctx, std::string_view relative_path,
                                     ScratchFile& archive) const = 0;
};

}  // namespace file_storage::repository
