// The implementation of the storage use cases and the bucket helpers they share. Each
// operation lives in a file of its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/usecases/use_case.hpp"

namespace file_storage::usecases {

// A system bucket takes new objects while it holds fewer records than this.
inline constexpr std::int64_t kMaxBucketLen = 65535;

class StorageUseCase final : public UseCase {
 public:
  // Everything given must outlive the use cases; `s3` is asked only whether a bucket exists.
  StorageUseCase(const s3::Client& s3, const repository::db::Injector& db_injector,
                 repository::MetadataRepo& metadata_repo, const repository::FileRepo& file_repo,
                 bool s3_enabled);

  tools::Result<FileMetadata> Put(const UserContext& ctx, const RequestPut& req) const override;
  tools::Result<FileMetadata> GetFileMeta(const UserContext& ctx,
                                          std::string_view relative_path) const override;
  tools::Status Delete(const UserContext& ctx, std::string_view relative_path) const override;
  tools::Status MakePermanent(const UserContext& ctx,
                              std::string_view relative_path) const override;
  tools::Status MakeTemporary(const UserContext& ctx, std::string_view relative_path,
                              std::int64_t time_to_live_ns) const override;
  tools::Result<FileMetadata> MoveToStatic(const UserContext& ctx, std::string_view relative_path,
                                           std::string_view bucket_name,
                                           std::string_view file_name) const override;
  tools::Result<FileMetadata> SaveFileToBucket(const UserContext& ctx,
                                               std::string_view relative_path) const override;
  tools::Result<FileMetadata> UnpackZip(const UserContext& ctx,
                                        std::string_view relative_path) const override;

 private:
  // The system bucket that receives a new object (one with room, or a new one).
  tools::Result<repository::BucketMetadata> getRelevantBucket(const UserContext& ctx) const;
  // getRelevantBucket in S3 mode: a fewest-records bucket with room whose S3 bucket is gone is
  // made again under its own name.
  tools::Result<repository::BucketMetadata> getRelevantS3Bucket(const UserContext& ctx) const;
  // Runs `choose` in a transaction (joining the caller's) holding the lock on making system
  // buckets, which every instance on the database takes: the bucket it answers is chosen, and
  // made when needed, while nobody else can make one.
  tools::Result<repository::BucketMetadata> underBucketLock(
      const UserContext& ctx,
      const std::function<tools::Result<repository::BucketMetadata>(const UserContext&)>& choose)
      const;
  // Whether the S3 bucket exists.
  tools::Result<bool> s3BucketExists(const UserContext& ctx, std::string_view name) const;
  // The system bucket with the fewest records, its record dropped when its directory is gone.
  tools::Result<repository::Found<repository::ViewBucketMetadata>> getMinLenExistingBucket(
      const UserContext& ctx) const;
  // A new system bucket, record and bucket.
  tools::Result<repository::BucketMetadata> newSystemBucket(const UserContext& ctx) const;
  // The record and the bucket, in one transaction (joining the caller's).
  tools::Status createNewBucket(const UserContext& ctx,
                                const repository::BucketMetadata& bucket) const;
  // The bucket of that name, made as a named bucket when it does not exist.
  tools::Result<repository::BucketMetadata> getBucket(const UserContext& ctx,
                                                      std::string_view name) const;

  // Runs a read-modify-write of one record in a transaction: fn's errors come back as fn gave
  // them, a failed commit wrapped with commit_failed.
  tools::Status InTransaction(const UserContext& ctx, const repository::db::Injector::Operation& fn,
                              std::string_view commit_failed) const;
  // The record of relative_path, its row locked until the transaction of tx ends; errors wrapped
  // with the lookup step of `op`.
  tools::Result<repository::Found<FileMetadata>> lockRecord(const UserContext& tx,
                                                            std::string_view relative_path,
                                                            std::string_view op) const;
  // Reads the record under its row lock, lets `change` edit it and writes it back, in one
  // transaction; the "not found" error when there is no record.
  tools::Status updateRecord(const UserContext& ctx, std::string_view relative_path,
                             std::string_view op,
                             const std::function<void(FileMetadata&)>& change) const;
  // Makes the object with `make`, then saves its new record `meta`. The object is marked pending
  // until the outcome is known, so a crash in between is undone at the next start; a record that
  // could not be saved removes the object at once. Errors of `make` come back as it gave them,
  // all wrapped with "<op> Transaction failed".
  tools::Status createObject(const UserContext& ctx, const FileMetadata& meta, std::string_view op,
                             const repository::db::Injector::Operation& make) const;
  // Removes what a write left behind when its record was not stored; false (logged) when that
  // failed.
  bool DiscardObject(const UserContext& ctx, const FileMetadata& meta) const;

  const s3::Client& s3_;
  const repository::db::Injector& db_injector_;
  repository::MetadataRepo& metadata_repo_;
  const repository::FileRepo& file_repo_;
  const bool s3_enabled_;
};

}  // namespace file_storage::usecases
