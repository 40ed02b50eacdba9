// Unpacking of a stored zip archive into a new directory object.
#include "src/usecases/storage_use_case.hpp"
#include "tools/errors/service_error.hpp"

namespace file_storage::usecases {

tools::Result<FileMetadata> StorageUseCase::UnpackZip(const UserContext& ctx,
                                                      std::string_view relative_path) const {
  auto found = metadata_repo_.GetFileMetaByRelativePath(ctx, relative_path);
  if (!found.ok())
    return tools::Wrap(found.error(),
                       "use_cases useCase UnpackZip GetFileMetaByRelativePath failed");
  if (!found->found)
    return FileInfoNotFound();
  const FileMetadata& archive_meta = found->value;

  auto archive = file_repo_.OpenFile(ctx, archive_meta.BucketName, archive_meta.Name);
  if (!archive.ok())
    return tools::Wrap(archive.error(), "use_cases useCase UnpackZip OpenFile failed");
  // Closed on every way out; the file-system unpack has closed it already.
  struct CloseOnReturn {
    repository::File& file;
    ~CloseOnReturn() { (void)file.Close(); }
  } close_archive{*archive};

  auto info = file_repo_.GetFileInfo(ctx, archive_meta.BucketName, archive_meta.Name);
  if (!info.ok())
    return tools::Wrap(info.error(), "use_cases useCase UnpackZip GetFileInfo failed");
  auto bucket = getRelevantBucket(ctx);
  if (!bucket.ok())
    return tools::Wrap(bucket.error(), "use_cases useCase UnpackZip getRelevantBucket failed");

  const FileMetadata dir =
      repository::NewFileMetadataWithUUIDName(archive_meta.OriginalName, bucket->Name, true,
                                              archive_meta.Temporary, archive_meta.TimeToLiveNs);
  // Entries written before a failure (or a crash) would otherwise stay as a tree without a
  // record.
  tools::Status result =
      createObject(ctx, dir, "UnpackZip", [&](const UserContext& tx) -> tools::Status {
        auto unpacked = file_repo_.UnpackZip(tx, *archive, info->Size, dir.BucketName, dir.Name);
        if (!unpacked.ok())
          return tools::Wrap(unpacked.error(), "use_cases useCase UnpackZip UnpackZip failed");
        return tools::Ok();
      });
  if (!result.ok()) {
    // An archive past a limit is the caller's to fix, not a fault of the service.
    if (const auto* limit = result.error().Find<repository::ArchiveLimitDetail>())
      return tools::MakeError(tools::BadRequestError(limit->broken, result.error()));
    return result.error();
  }
  return dir;
}

}  // namespace file_storage::usecases
