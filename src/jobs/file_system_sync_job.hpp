// Start-up reconciliation of the metadata tables with the storage root, the disk being the truth:
// records whose bucket or object is gone are removed, buckets and objects found on disk are added.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/repository/db/user_context.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tools/core/error.hpp"

namespace file_storage::jobs {

// Looks one level deep: the buckets directly under the root and the objects directly inside
// each bucket; the content of a directory object (an unpacked archive) is never examined.
class FileSystemSyncJob {
 public:
  using UserContext = repository::db::UserContext;

  // Entries of a bucket directory are read and looked up this many at a time: one query per
  // batch instead of one per file.
  static constexpr std::size_t kDefaultBatchSize = 1000;

  // The repositories must outlive the job.
  FileSystemSyncJob(const repository::FileRepo& file_repo, repository::MetadataRepo& metadata_repo,
                    std::size_t batch_size = kDefaultBatchSize);

  // One full pass. There is no transaction: the first failure ends the pass and what was
  // changed before it stays changed.
  tools::Status DoOnce(const UserContext& ctx) const;

 private:
  tools::Status SyncRecordedBucket(const UserContext& ctx,
                                   const repository::BucketMetadata& bucket) const;
  tools::Status SyncSingleBucket(const UserContext& ctx, std::string_view bucket) const;
  // Records the entries of `listing` (read from the bucket, less the names whose records were
  // seen) that have no record; `read` is how reading the bucket went.
  tools::Status SyncFiles(const UserContext& ctx, std::string_view bucket,
                          std::span<const repository::DirEntry> listing,
                          const tools::Status& read) const;
  tools::Status SyncFileBatch(const UserContext& ctx, std::string_view bucket,
                              std::span<const repository::DirEntry> entries) const;
  // `synced`: buckets whose objects this pass has synchronised already.
  tools::Status SyncBuckets(const UserContext& ctx,
                            const std::vector<repository::DirEntry>& entries,
                            const std::unordered_set<std::string>& synced) const;

  const repository::FileRepo& file_repo_;
  repository::MetadataRepo& metadata_repo_;
  std::size_t batch_size_;
};

std::unique_ptr<FileSystemSyncJob> NewFileSystemSyncJob(const repository::FileRepo& file_repo,
                                                        repository::MetadataRepo& metadata_repo);

}  // namespace file_storage::jobs
