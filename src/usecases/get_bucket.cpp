// Choosing the bucket that receives a new object, and making buckets.
#include "src/usecases/storage_use_case.hpp"

namespace file_storage::usecases {

using repository::BucketMetadata;
using repository::Found;
using repository::ViewBucketMetadata;

// Answers not found when there is no system bucket, otherwise the one with the fewest records. It
// does not look at whether that bucket has room; callers compare Len with kMaxBucketLen
// themselves.
tools::Result<Found<ViewBucketMetadata>> StorageUseCase::getMinLenExistingBucket(
    const UserContext& ctx) const {
  auto min = metadata_repo_.GetMinLenSystemBucket(ctx);
  if (!min.ok())
    return tools::Wrap(min.error(),
                       "use_cases useCase getMinLenExistingBucket GetMinLenSystemBucket failed");
  if (!min->found)
    return *min;
  // The empty file name asks about the bucket's own directory.
  auto info = file_repo_.GetFileInfo(ctx, min->value.Name, "");
  if (info.ok())
    return *min;
  // Only a definite "does not exist" may lead to deleting records. Another failure says nothing
  // about the directory, so it is returned and the records stay.
  if (!info.error().IsNotExist())
    return tools::Wrap(info.error(),
                       "use_cases useCase getMinLenExistingBucket GetFileInfo failed");
  // The bucket's directory was removed behind the service's back: its records are stale.
  if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(ctx, min->value.Name); !deleted.ok())
    return tools::Wrap(deleted.error(),
                       "use_cases useCase getMinLenExistingBucket DeleteBucketMeta failed");
  // The result still says found after its records were deleted. getRelevantBucket therefore asks
  // for the directory again before it trusts the name.
  return *min;
}

// Both callers run this inside underBucketLock and pass its transaction, which createNewBucket
// joins, so the new bucket commits together with the decision to make it.
tools::Result<BucketMetadata> StorageUseCase::newSystemBucket(const UserContext& ctx) const {
  BucketMetadata bucket = repository::NewSystemBucketMeta();
  if (tools::Status created = createNewBucket(ctx, bucket); !created.ok())
    return tools::Wrap(created.error(),
                       "use_cases useCase getRelevantBucket createNewBucket failed");
  return bucket;
}

tools::Result<BucketMetadata> StorageUseCase::underBucketLock(
    const UserContext& ctx,
    const std::function<tools::Result<BucketMetadata>(const UserContext&)>& choose) const {
  BucketMetadata chosen;
  tools::Status done = InTransaction(
      ctx,
      [&](const UserContext& tx) -> tools::Status {
        // The lock must come before `choose` reads anything. Otherwise two instances could both
        // see the last bucket full and each make a new one.
        if (tools::Status locked = metadata_repo_.LockSystemBucketCreation(tx); !locked.ok())
          return tools::Wrap(locked.error(),
                             "use_cases useCase getRelevantBucket LockSystemBucketCreation failed");
        auto bucket = choose(tx);
        if (!bucket.ok())
          return bucket.error();
        // Transaction hands back only a status, so the bucket leaves through this outer variable,
        // which is read once the transaction has succeeded.
        chosen = std::move(*bucket);
        return tools::Ok();
      },
      "use_cases useCase getRelevantBucket Transaction failed");
  if (!done.ok())
    return done.error();
  return chosen;
}

// Picks a bucket in two steps: an unlocked look that settles the common case, then a locked
// decision when there is no bucket, no room, or no directory behind the record. The room check is
// not a reservation, since the object's record is saved later by the caller.
tools::Result<BucketMetadata> StorageUseCase::getRelevantBucket(const UserContext& ctx) const {
  if (s3_enabled_)
    return getRelevantS3Bucket(ctx);
  auto existing = getMinLenExistingBucket(ctx);
  if (!existing.ok())
    return tools::Wrap(existing.error(),
                       "use_cases useCase getRelevantBucket getMinLenExistingBucket failed");
  // Under the lock a bucket that another instance made meanwhile is used instead of a new one.
  const auto new_unless_made = [&](const UserContext& tx) -> tools::Result<BucketMetadata> {
    auto again = getMinLenExistingBucket(tx);
    if (!again.ok())
      return tools::Wrap(again.error(),
                         "use_cases useCase getRelevantBucket getMinLenExistingBucket failed");
    // A bucket with 65534 records still takes an object; one with 65535 does not, and a new bucket
    // is made.
    if (again->found && again->value.Len < kMaxBucketLen) {
      auto info = file_repo_.GetFileInfo(tx, again->value.Name, "");
      // A lookup error other than "does not exist" keeps the bucket, as in the check on the
      // candidate further down.
      if (info.ok() || !info.error().IsNotExist())
        return BucketMetadata(again->value);
    }
    return newSystemBucket(tx);
  };
  BucketMetadata candidate;
  // With room in the existing bucket neither a transaction nor the lock is needed.
  if (existing->found && existing->value.Len < kMaxBucketLen) {
    candidate = existing->value;
  } else {
    auto made = underBucketLock(ctx, new_unless_made);
    if (!made.ok())
      return made.error();
    candidate = *made;
  }

  // The candidate may be a bucket whose records getMinLenExistingBucket has just dropped, or whose
  // directory vanished since then.
  auto info = file_repo_.GetFileInfo(ctx, candidate.Name, "");
  if (info.ok() || !info.error().IsNotExist())
    return candidate;
  if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(ctx, candidate.Name); !deleted.ok())
    return tools::Wrap(deleted.error(),
                       "use_cases useCase getRelevantBucket DeleteBucketMeta failed");
  // With the stale record deleted, the choice under the lock starts afresh and settles on another
  // bucket or makes one.
  return underBucketLock(ctx, new_unless_made);
}

tools::Result<bool> StorageUseCase::s3BucketExists(const UserContext& ctx,
                                                   std::string_view name) const {
  // An unanswered question is not a no: taking it for one would drop the records of every
  // file of a bucket that is still there.
  auto exists = s3_.BucketExists(ctx, name);
  if (!exists.ok())
    return tools::Wrap(exists.error(), "use_cases useCase getRelevantBucket BucketExists failed");
  return *exists;
}

// Differs from the directory mode in what happens to a lost bucket: it is made again under the
// same name rather than replaced by one with a new name.
tools::Result<BucketMetadata> StorageUseCase::getRelevantS3Bucket(const UserContext& ctx) const {
  constexpr const char* kMinFailed =
      "use_cases useCase getRelevantBucket GetMinLenSystemBucket failed";
  auto min = metadata_repo_.GetMinLenSystemBucket(ctx);
  if (!min.ok())
    return tools::Wrap(min.error(), kMinFailed);
  // A full bucket skips the S3 request, because it could not be used whatever the answer.
  if (min->found && min->value.Len < kMaxBucketLen) {
    auto exists = s3BucketExists(ctx, min->value.Name);
    if (!exists.ok())
      return exists.error();
    if (*exists)
      return BucketMetadata(min->value);
  }
  // A new bucket, or a lost one made again: decided again under the lock, where another
  // instance may already have done either.
  return underBucketLock(ctx, [&](const UserContext& tx) -> tools::Result<BucketMetadata> {
    auto again = metadata_repo_.GetMinLenSystemBucket(tx);
    if (!again.ok())
      return tools::Wrap(again.error(), kMinFailed);
    if (!again->found || again->value.Len >= kMaxBucketLen)
      return newSystemBucket(tx);
    // Copied so that the same metadata can be saved again after its record is deleted below.
    const BucketMetadata bucket = again->value;
    auto exists = s3BucketExists(tx, bucket.Name);
    if (!exists.ok())
      return exists.error();
    if (*exists)
      return bucket;
    // The old record goes first, since createNewBucket saves one under the same name. Both steps
    // use tx, so if making the bucket fails the deletion is rolled back too.
    if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(tx, bucket.Name); !deleted.ok())
      return tools::Wrap(deleted.error(),
                         "use_cases useCase getRelevantBucket DeleteBucketMeta failed");
    if (tools::Status created = createNewBucket(tx, bucket); !created.ok())
      return tools::Wrap(created.error(),
                         "use_cases useCase getRelevantBucket createNewBucket failed");
    return bucket;
  });
}

// The record is written before the bucket itself, so a failing CreateBucket rolls the record back
// and no record is left pointing at a bucket that was not made.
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

// An existing record is enough here: unlike getRelevantBucket, this does not check that the
// bucket's directory is still there. Called with a transaction's context, as MoveToStatic does, a
// newly made bucket's record is undone if the caller later fails.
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
