#include "src/cmd/background_tasks.hpp"

#include "src/jobs/interrupted_writes.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

tools::Status StartMigrateToS3Tasks(const tools::Context& ctx, di::Components& components) {
  if (tools::Status migrated = components.BuildStorageMigration().DoOnce(ctx); !migrated) {
    return tools::Wrap(migrated.error(), "cmd - startMigrateToS3Tasks DoOnce failed");
  }
  return tools::Ok();
}

tools::Status SyncFileSystem(const tools::Context& ctx, di::Components& components) {
  // The store has no tree to reconcile, but interrupted writes are recovered in both modes:
  // objects that ended processes left half made are removed before the synchronisation, which
  // would otherwise adopt them as objects copied in by hand.
  const di::RecoveryStep step = components.BuildRecovery();
  tools::Status recovered = jobs::RecoverInterruptedWrites(ctx, step.files, step.metadata);
  if (components.settings().s3.enabled) {
    // A store that cannot be reached yet must not keep the service from starting; the marks
    // wait for the next start.
    if (!recovered)
      tools::logging::DefaultSystemLogger().ErrorfWithCtx(
          ctx, "cmd - syncFileSystem RecoverInterrupted failed: %v", recovered.error());
    return tools::Ok();
  }
  if (!recovered) {
    return tools::Wrap(recovered.error(), "cmd - syncFileSystem RecoverInterrupted failed");
  }
  if (tools::Status synced = components.BuildSync().job.DoOnce(ctx); !synced) {
    return tools::Wrap(synced.error(), "cmd - syncFileSystem DoOnce failed");
  }
  return tools::Ok();
}

tools::Status StartBackgroundTasks(const tools::Context& ctx, di::Components& components,
                                   tools::TaskGroup& service_tasks) {
  const jobs::ClearTmpJob& job = components.BuildCleanup();
  if (tools::Status cleared = job.DoOnce(ctx); !cleared) {
    return tools::Wrap(cleared.error(), "cmd - startBackgroundTasks DoOnce failed");
  }
  // The loop's own failures are logged by the job; the task never ends the service. It ends
  // with the service context, before the job is destroyed.
  service_tasks.Go([&job](const tools::Context& service_ctx) -> tools::Status {
    job.Start(service_ctx);
    return tools::Ok();
  });
  return tools::Ok();
}

}  // namespace file_storage::cmd
