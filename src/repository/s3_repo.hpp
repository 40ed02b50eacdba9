// The S3 back end: each bucket of the service is a bucket of the store and each object the key
// equal to its name; an unpacked archive is the key prefix name + "/" and has no object of its
// own. Objects travel in streams both ways and are never held whole in memory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/repository/confined_dir.hpp"
#include "src/repository/file_repo.hpp"
#include "src/s3/client.hpp"

namespace file_storage::repository {

// Where pending marks live: the key prefix ".pending/" of the object's own bucket. Object names
// are UUIDs, so no object of the service can sit below it.
inline constexpr std::string_view kPendingPrefix = ".pending/";

// How old a pending mark must be before a start-up takes it for the mark of a process that
// ended. See S3Repo::RecoverInterrupted.
inline constexpr std::chrono::hours kPendingGrace{24};

// A relative path as bucket and key: split at "/", empty pieces dropped, the first piece the
// bucket and the rest joined with "/" the key; fewer than two pieces give two empty texts.
std::pair<std::string, std::string> GetBucketObjectName(std::string_view relative_path);

class S3Repo final : public FileRepo {
 public:
  // Scratch files (archives being packed for download) go to the service's temporary directory
  // under scratch_root on the local disk. Archives are unpacked within `archive_limits`; pending
  // marks younger than `pending_grace` are left to a later start.
  S3Repo(s3::Client client, std::string_view scratch_root, ArchiveLimits archive_limits = {},
         std::chrono::seconds pending_grace = kPendingGrace)
      : s3_(std::move(client)),
        scratch_root_(scratch_root),
        archive_limits_(archive_limits),
        pending_grace_(pending_grace) {}

  // The store is not inspected: there is no directory tree to reconcile with the records.
  tools::Result<std::vector<DirEntry>> BucketReadDir(std::string_view bucket) const override;
  tools::Status BucketReadDirBatches(std::string_view bucket, std::size_t batch_size,
                                     const DirEntryBatch& batch) const override;
  tools::Result<DirEntry> GetBucketInfo(std::string_view bucket) const override;
  tools::Result<std::vector<DirEntry>> StorageReadDir() const override;

  // An existing bucket is success, as in the file-system back end: two instances that make the
  // same bucket at once must both go on.
  tools::Status CreateBucket(const tools::Context& ctx, std::string_view bucket) const override;
  // A directory record removes every object under name + "/" in bulk.
  tools::Status DeleteFile(const tools::Context& ctx, const FileMetadata& file) const override;
  // With an empty name: whether the bucket exists (a missing one is a not-exist error). Name is
  // the object's full key.
  tools::Result<FileInfo> GetFileInfo(const tools::Context& ctx, std::string_view bucket,
                                      std::string_view name) const override;
  // Whether any key begins with the path's key + "/"; a path of a bucket alone asks whether the
  // bucket exists.
  tools::Result<bool> IsDir(const tools::Context& ctx,
                            std::string_view relative_path) const override;
  // Server-side copies: the source stays. A directory object (a key prefix) is copied object by
  // object, replacing the target's tree.
  tools::Status MoveAndOverwriteFile(const tools::Context& ctx, std::string_view source_bucket,
                                     std::string_view target_bucket, std::string_view source_name,
                                     std::string_view target_name) const override;
  tools::Status MoveAndOverwriteFileByPath(const tools::Context& ctx,
                                           std::string_view source_relative_path,
                                           std::string_view target_bucket,
                                           std::string_view target_name) const override;
  tools::Result<File> OpenFile(const tools::Context& ctx, std::string_view bucket,
                               std::string_view name) const override;
  // One PUT for a source of known length up to the client's part size, a multipart upload
  // otherwise (aborted on failure).
  tools::Result<std::int64_t> SaveFile(const tools::Context& ctx, std::string_view bucket,
                                       std::string_view name, ByteSource& source) const override;
  tools::Result<std::unique_ptr<PendingObject>> MarkPending(std::string_view bucket,
                                                            std::string_view name) const override;
  tools::Result<std::vector<std::string>> RecoverInterrupted(
      const std::function<tools::Result<bool>(std::string_view relative_path)>& committed)
      const override;
  // Each entry streams from the archive into its object, with its size from the central
  // directory; the archive stays open.
  tools::Result<std::int64_t> UnpackZip(const tools::Context& ctx, File& archive, std::int64_t size,
                                        std::string_view bucket,
                                        std::string_view name) const override;

  // A key that is no object but has objects under key + "/" is a directory object.
  tools::Result<StoredObject> OpenObject(const tools::Context& ctx,
                                         std::string_view relative_path) const override;
  tools::Result<FileInfo> StatObject(const tools::Context& ctx,
                                     std::string_view relative_path) const override;
  tools::Result<ScratchFile> CreateScratchFile() const override;
  // The object at exactly the path's key under its own name; else every object under key + "/"
  // under its key below that prefix, read in ranges.
  tools::Status ZipRecursive(const tools::Context& ctx, std::string_view relative_path,
                             ScratchFile& archive) const override;

 private:
  // Removes every object of the bucket whose key begins with prefix.
  tools::Status RemoveFolder(const tools::Context& ctx, std::string_view bucket,
                             std::string_view prefix) const;
  // Whether any object's key begins with prefix.
  tools::Result<bool> HasPrefix(const tools::Context& ctx, std::string_view bucket,
                                std::string_view prefix) const;
  // The facts of the path's key for a download, `op` naming the step in errors; the store's
  // facts of an object go to `object` when given.
  tools::Result<FileInfo> Describe(const tools::Context& ctx, const std::string& bucket,
                                   const std::string& key, std::string_view op,
                                   std::optional<s3::ObjectInfo>* object = nullptr) const;

  s3::Client s3_;
  ConfinedDir scratch_root_;
  ArchiveLimits archive_limits_;
  std::chrono::seconds pending_grace_;
};

// The S3 repository over `client`; scratch_root (the storage root) gets the service's temporary
// directory, which the HTTP server spools to as well.
tools::Result<std::unique_ptr<FileRepo>> NewS3Repo(s3::Client client, std::string_view scratch_root,
                                                   ArchiveLimits archive_limits = {});

}  // namespace file_storage::repository
