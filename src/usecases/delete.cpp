// Delete with usage counting: each call releases one claim; the last release removes the
// record and the object.
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Status StorageUseCase::Delete(const UserContext& ctx, std::string_view relative_path) const {
  // The counter is read and written under the row's lock, so concurrent claims and releases
  // are all counted and a file that is still claimed is never removed.
  return InTransaction(
      ctx,
      [&](const UserContext& tx) -> tools::Status {
        auto found = lockRecord(tx, relative_path, "Delete");
        if (!found.ok())
          return found.error();
        if (found->found && found->value.NumUsages > 1) {
          FileMetadata released = found->value;
          --released.NumUsages;
          if (tools::Status saved = metadata_repo_.SaveNewFileMeta(tx, released); !saved.ok())
            return tools::Wrap(saved.error(), "use_cases useCase Delete SaveNewFileMeta failed");
          return tools::Ok();
        }
        auto deleted = metadata_repo_.DeleteFileMeta(tx, relative_path);
        if (!deleted.ok())
          return tools::Wrap(
              tools::Wrap(deleted.error(), "use_cases useCase Delete DeleteFileMeta failed"),
              "use_cases useCase Delete Transaction failed");
        for (const FileMetadata& meta : *deleted) {
          if (tools::Status removed = file_repo_.DeleteFile(tx, meta); !removed.ok())
            return tools::Wrap(
                tools::Wrap(removed.error(), "use_cases useCase Delete DeleteFile failed"),
                "use_cases useCase Delete Transaction failed");
        }
        return tools::Ok();
      },
      "use_cases useCase Delete Transaction failed");
}

}  // namespace file_storage::usecases
