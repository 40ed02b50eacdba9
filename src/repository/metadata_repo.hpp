// Access to the metadata tables. Every operation joins the transaction the context carries,
// except the iterations, which read on a pooled connection of their own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/repository/db/extractor.hpp"
#include "src/repository/db/user_context.hpp"
#include "src/repository/metadata.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::repository {

// A lookup's answer: `found` is false when no row matched.
template <class T>
struct Found {
  T value{};
  bool found = false;
};

// A lock that every instance sharing the database sees, held while this object lives (and
// given up by the server when its connection breaks).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

class MetadataRepo {
 public:
  using UserContext = db::UserContext;
  template <class T>
  using Callback = std::function<tools::Status(const T&)>;

  virtual ~MetadataRepo() = default;

  virtual tools::Result<Found<BucketMetadata>> GetBucketMeta(const UserContext& ctx,
                                                             std::string_view name) = 0;
  // Only the first two pieces of the path count: "bucket/name/more" finds "bucket/name"; a path
  // of one piece finds nothing without asking the database.
  virtual tools::Result<Found<FileMetadata>> GetFileMetaByRelativePath(
      const UserContext& ctx, std::string_view relative_path) = 0;
  // The same lookup locking the row (SELECT ... FOR UPDATE) until the transaction of ctx ends,
  // for read-modify-write of the usage counter. Outside a transaction the lock ends with the
  // statement.
  virtual tools::Result<Found<FileMetadata>> GetFileMetaByRelativePathForUpdate(
      const UserContext& ctx, std::string_view relative_path) = 0;
  // Which of the relative paths have a record, in one statement however many they are; the
  // paths are keys as stored (no piece of them is dropped, unlike the lookup above).
  virtual tools::Result<std::vector<std::string>> GetExistingRelativePaths(
      const UserContext& ctx, std::span<const std::string> relative_paths) = 0;
  // The system bucket with the fewest records (ties: the name that sorts first). Its cost grows
  // with the number of buckets, not with the number of records.
  virtual tools::Result<Found<ViewBucketMetadata>> GetMinLenSystemBucket(
      const UserContext& ctx) = 0;

  // Creates the record, or overwrites every column of the row with its relative path.
  virtual tools::Status SaveNewFileMeta(const UserContext& ctx, const FileMetadata& meta) = 0;
  // Creates the record unless a row with its relative path exists, which is left as it is: for
  // a record made up for an object found without one, which another instance may have recorded
  // meanwhile with the object's real facts.
  virtual tools::Status AddFileMetaIfMissing(const UserContext& ctx, const FileMetadata& meta) = 0;
  virtual tools::Status SaveNewBucketMeta(const UserContext& ctx, const BucketMetadata& meta) = 0;
  // Deletes the bucket row and, with it, its file rows.
  virtual tools::Status DeleteBucketMeta(const UserContext& ctx, std::string_view name) = 0;
  // The rows deleted (none when nothing matched).
  virtual tools::Result<std::vector<FileMetadata>> DeleteFileMeta(
      const UserContext& ctx, std::string_view relative_path) = 0;

  // Iterations stop at the first failing callback. The callback may run statements of its own.
  virtual tools::Status IterateBuckets(const UserContext& ctx,
                                       const Callback<BucketMetadata>& callback) = 0;
  virtual tools::Status IterateFiles(const UserContext& ctx, std::string_view bucket_name,
                                     const Callback<FileMetadata>& callback) = 0;
  // Reads every temporary record (locking the rows only while the query runs) before the first
  // callback, so a callback may delete them.
  virtual tools::Status IterateTmpFilesForUpdate(const UserContext& ctx,
                                                 const Callback<FileMetadata>& callback) = 0;

  // Waits for the lock on making system buckets and holds it until the transaction of ctx
  // ends, so that instances that find every system bucket full make one new bucket between
  // them. Outside a transaction the lock is given up at once.
  virtual tools::Status LockSystemBucketCreation(const UserContext& ctx) = 0;
  // The lock on the maintenance passes (storage migration, file-system synchronisation,
  // removal of expired temporary files), so that one instance at a time runs one; on a connection
  // of its own (outside any transaction ctx carries). With `wait` false, null at once when another
  // instance holds it.
  virtual tools::Result<std::unique_ptr<InstanceLock>> LockMaintenance(const UserContext& ctx,
                                                                       bool wait) = 0;

  // Service flags; errors are returned as the database gives them.
  virtual tools::Status AddServiceMetadata(const tools::Context& ctx, std::string_view type) = 0;
  virtual tools::Status DeleteServiceMetadata(const tools::Context& ctx, std::string_view type) = 0;
  virtual tools::Result<bool> ExistsServiceMetadata(const tools::Context& ctx,
                                                    std::string_view type) = 0;
};

// The extractor must outlive the repository.
std::unique_ptr<MetadataRepo> NewObjectsMetadataRepo(const db::Extractor& extractor);

}  // namespace file_storage::repository
