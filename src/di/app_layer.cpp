// The app layer: the background jobs on the stored files.
#include "src/di/container.hpp"

namespace file_storage::di {

std::shared_ptr<jobs::FileSystemSyncJob> Container::FileSystemSyncJob() {
  return Provide(file_system_sync_job_,
                 [this]() -> tools::Result<std::shared_ptr<jobs::FileSystemSyncJob>> {
                   return jobs::NewFileSystemSyncJob(FileRepo(), MetadataRepo());
                 });
}

std::shared_ptr<jobs::ClearTmpJob> Container::ClearTmpJob() {
  return Provide(clear_tmp_job_, [this]() -> tools::Result<std::shared_ptr<jobs::ClearTmpJob>> {
    // Named first so that the use cases (and their injector) are built before the job, whatever
    // order the arguments would be evaluated in.
    std::shared_ptr<usecases::UseCase> use_cases = UseCases();
    return jobs::NewClearTmpJob(MetadataRepo(), std::move(use_cases));
  });
}

}  // namespace file_storage::di
