// Copy of any object below the storage root into a system bucket.
#include "src/usecases/storage_use_case.hpp"
#include "tools/core/path.hpp"

namespace file_storage::usecases {

// The bucket is chosen and the object's kind is read before createObject marks anything pending,
// so a failure in either leaves nothing to clean up.
tools::Result<FileMetadata> StorageUseCase::SaveFileToBucket(const UserContext& ctx,
                                                             std::string_view relative_path) const {
  auto bucket = getRelevantBucket(ctx);
  if (!bucket.ok())
    return tools::Wrap(bucket.error(),
                       "use_cases useCase SaveFileToBucket getRelevantBucket failed");
  auto is_dir = file_repo_.IsDir(ctx, relative_path);
  if (!is_dir.ok())
    return tools::Wrap(is_dir.error(), "use_cases useCase SaveFileToBucket IsDir failed");

  // The record's original name comes from the cleaned path, while the move below is given the path
  // as the caller wrote it.
  const std::string source = tools::CleanPath(relative_path);
  const std::string source_name(tools::LastPathElement(source));
  const FileMetadata meta =
      repository::NewFileMetadataWithUUIDName(source_name, bucket->Name, *is_dir, false, 0);
  // The object arrives under the generated meta.Name. createObject saves the record afterwards,
  // and calls DiscardObject on the target if the move or the save fails.
  tools::Status result =
      createObject(ctx, meta, "SaveFileToBucket", [&](const UserContext& tx) -> tools::Status {
        if (tools::Status moved = file_repo_.MoveAndOverwriteFileByPath(tx, relative_path,
                                                                        meta.BucketName, meta.Name);
            !moved.ok())
          return tools::Wrap(
              moved.error(),
              "use_cases useCase SaveFileToBucket MoveAndOverwriteFileByPath failed");
        return tools::Ok();
      });
  if (!result.ok())
    return result.error();
  return meta;
}

}  // namespace file_storage::usecases
