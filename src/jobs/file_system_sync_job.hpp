// Start-up reconciliation of the metadata tables with the storage root, the disk being the truth:
// records whose bucket or object is gone are removed, buckets and objects found on disk are added.
#pragma once

#include <memory>
#include <string_view>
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

  FileSystemSyncJob(std::shared_ptr<repository::FileRepo> file_repo,
                    std::shared_ptr<repository::MetadataRepo> metadata_repo);

  // One full pass. There is no transaction: the first failure ends the pass and what was
  // changed before it stays changed.
  tools::Status DoOnce(const UserContext& ctx) const;

 private:
  tools::Status SyncRecordedBucket(const UserContext& ctx,
                                   const repository::BucketMetadata& bucket) const;
  tools::Status SyncSingleBucket(const UserContext& ctx, std::string_view bucket) const;
  tools::Status SyncFiles(const UserContext& ctx, std::string_view bucket) const;
  tools::Status SyncBuckets(const UserContext& ctx,
                            const std::vector<repository::DirEntry>& entries) const;

  std::shared_ptr<repository::FileRepo> file_repo_;
  std::shared_ptr<repository::MetadataRepo> metadata_repo_;
};

std::shared_ptr<FileSystemSyncJob> NewFileSystemSyncJob(
    std::shared_ptr<repository::FileRepo> file_repo,
    std::shared_ptr<repository::MetadataRepo> metadata_repo);

}  // namespace file_storage::jobs
