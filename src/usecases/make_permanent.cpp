#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Status StorageUseCase::MakePermanent(const UserContext& ctx,
                                            std::string_view relative_path) const {
  // Each call is one claim that a later Delete releases; the row lock keeps concurrent claims
  // from overwriting each other's count.
  return updateRecord(ctx, relative_path, "MakePermanent", [](FileMetadata& meta) {
    meta.Temporary = false;
    meta.TimeToLiveNs = 0;
    ++meta.NumUsages;
  });
}

}  // namespace file_storage::usecases
