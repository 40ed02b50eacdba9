// Upload: a new object under a fresh UUID name in a system bucket with room.
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Result<FileMetadata> StorageUseCase::Put(const UserContext& ctx,
                                                const RequestPut& req) const {
  auto bucket = getRelevantBucket(ctx);
  if (!bucket.ok())
    return tools::Wrap(bucket.error(), "use_cases useCase Put getRelevantBucket failed");

  // The generated name keeps uploads with equal file names apart; req.Filename is handed over for
  // the record. The false marks a plain file, not a directory.
  const FileMetadata meta = repository::NewFileMetadataWithUUIDName(
      req.Filename, bucket->Name, false, req.Temporary, req.TimeToLive);
  tools::Status result =
      createObject(ctx, meta, "Put", [&](const UserContext& tx) -> tools::Status {
        // Checked inside the callback, so a missing upload takes the same path as a failed write:
        // createObject cleans up and adds its "Put" wrapping.
        if (req.File == nullptr)
          return tools::Wrap(tools::Error("the upload has no content"),
                             "use_cases useCase Put SaveFile failed");
        auto saved = file_repo_.SaveFile(tx, meta.BucketName, meta.Name, *req.File);
        if (!saved.ok())
          return tools::Wrap(saved.error(), "use_cases useCase Put SaveFile failed");
        return tools::Ok();
      });
  if (!result.ok())
    return result.error();
  return meta;
}

}  // namespace file_storage::usecases
