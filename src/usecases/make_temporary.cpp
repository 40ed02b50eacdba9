#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

tools::Status StorageUseCase::MakeTemporary(const UserContext& ctx, std::string_view relative_path,
                                            std::int64_t time_to_live_ns) const {
  // The lifetime still counts from CreateDate. The usage counter is kept, and written under the
  // row lock so that a concurrent claim is not lost.
  return updateRecord(ctx, relative_path, "MakeTemporary", [&](FileMetadata& meta) {
    meta.Temporary = true;
    meta.TimeToLiveNs = time_to_live_ns == 0 ? kDefaultTimeToLiveNs : time_to_live_ns;
  });
}

}  // namespace file_storage::usecases
