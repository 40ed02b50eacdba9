// Move of an object into a named (static) bucket. The record and the object share one name,
// the target file name as given, so the returned relative path addresses the moved object.
#include "src/usecases/storage_use_case.hpp"
#include "tools/core/path.hpp"
#include "tools/errors/service_error.hpp"

namespace file_storage::usecases {
namespace {

// A bucket or file name must be one path element, or the move could land anywhere.
bool IsSingleElement(std::string_view name) {
  // The dot names are compared whole, so "a..b" passes while ".." and "a/b" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Replaces the source's record with a new one at the chosen name and then moves the object. The
// result is permanent: the temporary flag and lifetime of the source are not carried over, though
// its original name and directory flag are.
tools::Result<FileMetadata> StorageUseCase::MoveToStatic(const UserContext& ctx,
                                                         std::string_view relative_path,
                                                         std::string_view bucket_name,
                                                         std::string_view file_name) const {
  if (!IsSingleElement(bucket_name))
    return tools::MakeError(tools::BadRequestError("bucket name must be a single path element"));
  if (!IsSingleElement(file_name))
    return tools::MakeError(tools::BadRequestError("file name must be a single path element"));

  // This read takes no row lock and happens before the transaction begins.
  auto found = metadata_repo_.GetFileMetaByRelativePath(ctx, relative_path);
  if (!found.ok())
    return tools::Wrap(found.error(),
                       "use_cases useCases MoveToStatic GetFileMetaByRelativePath failed");
  if (!found->found)
    return FileInfoNotFound();
  const FileMetadata& source = found->value;

  FileMetadata moved = repository::NewFileMetadata(source.OriginalName, bucket_name, file_name,
                                                   source.IsDirectory, false, 0);
  // Both fields are set explicitly so that record and object agree: bucket "static" and file
  // "logo.png" give the relative path "static/logo.png".
  moved.Name = std::string(file_name);
  moved.RelativePath = tools::JoinPath({bucket_name, file_name});

  tools::Status result = db_injector_.Transaction(ctx, [&](const UserContext& tx) -> tools::Status {
    if (auto bucket = getBucket(tx, bucket_name); !bucket.ok())
      return tools::Wrap(bucket.error(), "use_cases useCase MoveToStatic getBucket failed");
    // Deleting before saving matters when source and target are the same path: in the other order
    // the deletion would take the record just saved.
    if (auto deleted = metadata_repo_.DeleteFileMeta(tx, source.RelativePath); !deleted.ok())
      return tools::Wrap(deleted.error(), "use_cases useCase MoveToStatic DeleteFileMeta failed");
    if (tools::Status saved = metadata_repo_.SaveNewFileMeta(tx, moved); !saved.ok())
      return tools::Wrap(saved.error(), "use_cases useCase MoveToStatic SaveNewFileMeta failed");
    // The move comes after the database steps, so a failure in one of those leaves the object
    // where it was, and a failed move rolls the record changes back.
    if (tools::Status renamed = file_repo_.MoveAndOverwriteFile(tx, source.BucketName, bucket_name,
                                                                source.Name, file_name);
        !renamed.ok())
      return tools::Wrap(renamed.error(),
                         "use_cases useCase MoveToStatic MoveAndOverwriteFile failed");
    return tools::Ok();
  });
  if (!result.ok())
    return tools::Wrap(result.error(), "use_cases useCase MoveToStatic Transaction failed");
  return moved;
}

}  // namespace file_storage::usecases
