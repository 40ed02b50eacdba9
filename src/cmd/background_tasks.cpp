#include "src/cmd/background_tasks.hpp"

namespace file_storage::cmd {

tools::Status SyncFileSystem(const tools::Context& ctx, di::Container& container) {
  if (container.Settings().s3.enabled) {
    return tools::Ok();
  }
  if (tools::Status synced = di::NotNil(container.FileSystemSyncJob()).DoOnce(ctx); !synced) {
    return tools::Wrap(synced.error(), "cmd - syncFileSystem DoOnce failed");
  }
  return tools::Ok();
}

tools::Status StartBackgroundTasks(const tools::Context& ctx, di::Container& container,
                                   tools::TaskGroup& service_tasks) {
  std::shared_ptr<jobs::ClearTmpJob> job = container.ClearTmpJob();
  if (tools::Status cleared = di::NotNil(job).DoOnce(ctx); !cleared) {
    return tools::Wrap(cleared.error(), "cmd - startBackgroundTasks DoOnce failed");
  }
  // The loop's own failures are logged by the job; the task never ends the service.
  service_tasks.Go([job](const tools::Context& service_ctx) -> tools::Status {
    job->Start(service_ctx);
    return tools::Ok();
  });
  return tools::Ok();
}

}  // namespace file_storage::cmd
