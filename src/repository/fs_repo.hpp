// The file-system back end: each bucket is a directory directly under the storage root and each
// object a file (or, for an unpacked archive, a directory) inside its bucket.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/repository/confined_dir.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/shared_sync.hpp"
#include "src/repository/temporary_dir.hpp"

namespace file_storage::repository {

class FileSystemRepo final : public FileRepo {
 public:
  // Archives are unpacked within `archive_limits`.
  explicit FileSystemRepo(std::string_view root_path, ArchiveLimits archive_limits = {})
      : root_(root_path), archive_limits_(archive_limits), temp_(root_) {}

  tools::Result<std::vector<DirEntry>> BucketReadDir(std::string_view bucket) const override;
  tools::Status BucketReadDirBatches(std::string_view bucket, std::size_t batch_size,
                                     const DirEntryBatch& batch) const override;
  tools::Status CreateBucket(const tools::Context& ctx, std::string_view bucket) const override;
  tools::Status DeleteFile(const tools::Context& ctx, const FileMetadata& file) const override;
  tools::Result<DirEntry> GetBucketInfo(std::string_view bucket) const override;
  tools::Result<FileInfo> GetFileInfo(const tools::Context& ctx, std::string_view bucket,
                                      std::string_view name) const override;
  tools::Result<bool> IsDir(const tools::Context& ctx,
                            std::string_view relative_path) const override;
  tools::Status MoveAndOverwriteFile(const tools::Context& ctx, std::string_view source_bucket,
                                     std::string_view target_bucket, std::string_view source_name,
                                     std::string_view target_name) const override;
  tools::Status MoveAndOverwriteFileByPath(const tools::Context& ctx,
                                           std::string_view source_relative_path,
                                           std::string_view target_bucket,
                                           std::string_view target_name) const override;
  tools::Result<std::unique_ptr<PendingObject>> MarkPending(std::string_view bucket,
                                                            std::string_view name) const override;
  tools::Result<std::vector<std::string>> RecoverInterrupted(
      const std::function<tools::Result<bool>(std::string_view relative_path)>& committed)
      const override;
  tools::Result<File> OpenFile(const tools::Context& ctx, std::string_view bucket,
                               std::string_view name) const override;
  tools::Result<std::int64_t> SaveFile(const tools::Context& ctx, std::string_view bucket,
                                       std::string_view name, ByteSource& source) const override;
  tools::Result<std::vector<DirEntry>> StorageReadDir() const override;
  tools::Result<std::int64_t> UnpackZip(const tools::Context& ctx, File& archive, std::int64_t size,
                                        std::string_view bucket,
                                        std::string_view name) const override;
  tools::Result<StoredObject> OpenObject(const tools::Context& ctx,
                                         std::string_view relative_path) const override;
  tools::Result<FileInfo> StatObject(const tools::Context& ctx,
                                     std::string_view relative_path) const override;
  // In the temporary directory, which is made when missing.
  tools::Result<ScratchFile> CreateScratchFile() const override;
  // The temporary directory is never packed, not even into an archive of the whole root.
  tools::Status ZipRecursive(const tools::Context& ctx, std::string_view relative_path,
                             ScratchFile& archive) const override;

 private:
  // The path of the pieces relative to the root; refuses paths outside the root and paths into
  // the temporary directory.
  tools::Result<std::string> Relative(std::initializer_list<std::string_view> pieces) const;
  // The status of the joined pieces (symbolic links followed beneath the root) and the last
  // element of their path.
  struct Status {
    std::string name;
    struct stat st;
  };
  tools::Result<Status> Stat(std::initializer_list<std::string_view> pieces) const;
  tools::Result<std::vector<DirEntry>> ReadDir(std::string_view rel, std::string_view op) const;
  // With `names_only` entries carry only their name and directory flag, taken from the listing
  // (a stat only where the file system does not report the type).
  tools::Status ReadDirBatches(std::string_view rel, std::string_view op, std::size_t batch_size,
                               bool names_only, const DirEntryBatch& batch) const;
  tools::Status CopyFileContents(const tools::Context& ctx, std::string_view source_rel,
                                 std::string_view target_rel) const;

  ConfinedDir root_;
  ArchiveLimits archive_limits_;
  TemporaryDir temp_;
  mutable SharedDirectorySyncs directory_syncs_;
};

// The file-system repository over root_path, which is created with its missing parents, and
// with it the service's temporary directory.
tools::Result<std::unique_ptr<FileRepo>> NewFileSystemRepo(std::string_view root_path,
                                                           ArchiveLimits archive_limits = {});

}  // namespace file_storage::repository
