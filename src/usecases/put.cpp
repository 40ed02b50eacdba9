// Upload: a new object under a fresh UUID name in a system bucket with room.
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Result<FileMetadata> StorageUseCase::Put(const UserContext& ctx,
                                                const RequestPut& req) const {
  auto bucket = getRelevantBucket(ctx);
  if (!bucket.ok())
    return tools::Wrap(bucket.error(), "use_cases useCase Put getRelevantBucket failed");

  const FileMetadata meta = repository::NewFileMetadataWithUUIDName(
      req.Filename, bucket->Name, false, req.Temporary, req.TimeToLive);
  bool written = false;
  tools::Status result =
      db_injector_->Transaction(ctx, [&](const UserContext& tx) -> tools::Status {
        if (tools::Status saved = metadata_repo_->SaveNewFileMeta(tx, meta); !saved.ok())
          return tools::Wrap(saved.error(), "use_cases useCase Put SaveNewFileMeta failed");
        if (req.File == nullptr)
          return tools::Wrap(tools::Error("the upload has no content"),
                             "use_cases useCase Put SaveFile failed");
        auto saved = file_repo_->SaveFile(tx, meta.BucketName, meta.Name, *req.File);
        if (!saved.ok())
          return tools::Wrap(saved.error(), "use_cases useCase Put SaveFile failed");
        written = true;
        return tools::Ok();
      });
  if (!result.ok()) {
    // The record was rolled back (by a failed commit too): its bytes must not stay behind.
    if (written)
      DiscardObject(ctx, meta);
    return tools::Wrap(result.error(), "use_cases useCase Put Transaction failed");
  }
  return meta;
}

}  // namespace file_storage::usecases
