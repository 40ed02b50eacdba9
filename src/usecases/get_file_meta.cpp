/*
 * Looks up the record stored for a relative path without locking its row; a failed lookup is
 * wrapped, while a missing record becomes the shared not-found error.
 */
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Result<FileMetadata> StorageUseCase::GetFileMeta(const UserContext& ctx,
                                                        std::string_view relative_path) const {
  auto found = metadata_repo_.GetFileMetaByRelativePath(ctx, relative_path);
  if (!found.ok())
    return tools::Wrap(found.error(),
                       "use_cases useCase GetFileMeta GetFileMetaByRelativePath failed");
  if (!found->found)
    return FileInfoNotFound();
  return found->value;
}

}  // namespace file_storage::usecases
