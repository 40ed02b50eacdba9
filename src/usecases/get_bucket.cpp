// Choosing the bucket that receives a new object, and making buckets.
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

using repository::BucketMetadata;
using repository::Found;
using repository::ViewBucketMetadata;

tools::Result<Found<ViewBucketMetadata>> StorageUseCase::getMinLenExistingBucket(
    const UserContext& ctx) const {
  auto min = metadata_repo_.GetMinLenSystemBucket(ctx);
  if (!min.ok())
    return tools::Wrap(min.error(),
                       "use_cases useCase getMinLenExistingBucket GetMinLenSystemBucket failed");
  if (!min->found)
    return *min;
  auto info = file_repo_.GetFileInfo(ctx, min->value.Name, "");
  if (info.ok())
    return *min;
  if (!info.error().IsNotExist())
    return tools::Wrap(info.error(),
                       "use_cases useCase getMinLenExistingBucket GetFileInfo failed");
  // The bucket's directory was removed behind the service's back: its records are stale.
  if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(ctx, min->value.Name); !deleted.ok())
    return tools::Wrap(deleted.error(),
                       "use_cases useCase getMinLenExistingBucket DeleteBucketMeta failed");
  return *min;
}

tools::Result<BucketMetadata> StorageUseCase::newSystemBucket(const UserContext& ctx) const {
  BucketMetadata bucket = repository::NewSystemBucketMeta();
  if (tools::Status created = createNewBucket(ctx, bucket); !created.ok())
    return tools::Wrap(created.error(),
                       "use_cases useCase getRelevantBucket createNewBucket failed");
  return bucket;
}

tools::Result<BucketMetadata> StorageUseCase::getRelevantBucket(const UserContext& ctx) const {
  auto existing = getMinLenExistingBucket(ctx);
  if (!existing.ok())
    return tools::Wrap(existing.error(),
                       "use_cases useCase getRelevantBucket getMinLenExistingBucket failed");
  BucketMetadata candidate;
  if (existing->found && existing->value.Len < kMaxBucketLen) {
    candidate = existing->value;
  } else {
    auto made = newSystemBucket(ctx);
    if (!made.ok())
      return made.error();
    candidate = *made;
  }

  auto info = file_repo_.GetFileInfo(ctx, candidate.Name, "");
  if (info.ok() || !info.error().IsNotExist())
    return candidate;
  if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(ctx, candidate.Name); !deleted.ok())
    return tools::Wrap(deleted.error(),
                       "use_cases useCase getRelevantBucket DeleteBucketMeta failed");
  return newSystemBucket(ctx);
}

tools::Status StorageUseCase::createNewBucket(const UserContext& ctx,
                                              const BucketMetadata& bucket) const {
  tools::Status result = db_injector_.Transaction(ctx, [&](const UserContext& tx) -> tools::Status {
    if (tools::Status saved = metadata_repo_.SaveNewBucketMeta(tx, bucket); !saved.ok())
      return tools::Wrap(saved.error(),
                         "use_cases useCase createNewBucket SaveNewBucketMeta failed");
    if (tools::Status created = file_repo_.CreateBucket(tx, bucket.Name); !created.ok())
      return tools::Wrap(created.error(), "use_cases useCase createNewBucket CreateBucket failed");
    return tools::Ok();
  });
  if (!result.ok())
    return tools::Wrap(result.error(), "use_cases useCase createNewBucket Transaction failed");
  return tools::Ok();
}

tools::Result<BucketMetadata> StorageUseCase::getBucket(const UserContext& ctx,
                                                        std::string_view name) const {
  auto existing = metadata_repo_.GetBucketMeta(ctx, name);
  if (!existing.ok())
    return tools::Wrap(existing.error(), "use_cases useCase getBucket GetBucketMeta failed");
  if (existing->found)
    return existing->value;
  BucketMetadata bucket = repository::NewBucketMeta(name, true);
  if (tools::Status created = createNewBucket(ctx, bucket); !created.ok())
    return tools::Wrap(created.error(), "use_cases useCase getBucket createNewBucket failed");
  return bucket;
}

}  // namespace file_storage::usecases
