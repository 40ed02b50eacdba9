// Removal of expired temporary objects: one pass at start-up, then one pass per period while
// the service runs. Removal goes through the Delete use case, so usage counters are respected.
// In S3 mode a pass also removes the objects of writes that ended processes left half made:
// their marks are acted on only once a day old, so a process that crashed and started again
// cannot remove its own leftovers at its start.
#pragma once

#include <chrono>
#include <memory>

#include "src/repository/db/user_context.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/metadata.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/usecases/use_case.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::jobs {

inline constexpr std::chrono::nanoseconds kClearTmpPeriod = std::chrono::minutes(15);

// Whether a temporary record has outlived its time to live at `now` (strictly after the end).
bool IsExpired(const repository::FileMetadata& file, std::chrono::system_clock::time_point now);

class ClearTmpJob {
 public:
  using UserContext = repository::db::UserContext;

  // The period is a parameter so that tests can run the loop fast; the service uses the default.
  // With `marked_writes`, every pass recovers the interrupted writes it marks (S3 mode); the
  // repositories and the use cases must outlive the job.
  ClearTmpJob(repository::MetadataRepo& metadata_repo, usecases::UseCase& storage_use_cases,
              std::chrono::nanoseconds period = kClearTmpPeriod,
              const repository::FileRepo* marked_writes = nullptr);

  // One pass with the current time.
  tools::Status DoOnce(const UserContext& ctx) const;
  // One pass as of `now`: every temporary record expired at that instant is released once.
  // While another instance on the database runs a pass, the pass is skipped (and succeeds). A
  // store that cannot be reached for the interrupted writes is logged, and the pass succeeds:
  // the next one tries again.
  tools::Status DoOnceAt(const UserContext& ctx, std::chrono::system_clock::time_point now) const;

  // Runs a pass every period (the first one period after the call) until ctx ends. A failed
  // pass is logged and the loop goes on; a pass under way when ctx ends runs to its end.
  void Start(const tools::Context& ctx) const;

 private:
  repository::MetadataRepo& metadata_repo_;
  usecases::UseCase& storage_use_cases_;
  std::chrono::nanoseconds period_;
  const repository::FileRepo* marked_writes_;
};

std::unique_ptr<ClearTmpJob> NewClearTmpJob(repository::MetadataRepo& metadata_repo,
                                            usecases::UseCase& storage_use_cases,
                                            std::chrono::nanoseconds period = kClearTmpPeriod,
                                            const repository::FileRepo* marked_writes = nullptr);

}  // namespace file_storage::jobs
