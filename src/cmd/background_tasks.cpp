#include "src/cmd/background_tasks.hpp"

#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

namespace {

// Objects that processes which ended left half made are removed before the synchronisation,
// which would otherwise adopt them as objects copied in by hand.
tools::Status RecoverInterruptedWrites(const tools::Context& ctx, di::Container& container) {
  repository::MetadataRepo& metadata = di::NotNil(container.MetadataRepo());
  auto removed = di::NotNil(container.FileRepo())
                     .RecoverInterrupted([&](std::string_view rel) -> tools::Result<bool> {
                       auto found = metadata.GetFileMetaByRelativePath(ctx, rel);
                       if (!found.ok())
                         return found.error();
                       return found->found;
                     });
  if (!removed.ok())
    return removed.error();
  for (const std::string& rel : *removed)
    tools::logging::DefaultSystemLogger().WarningfWithCtx(
        ctx, "cmd - syncFileSystem removed %s: its record was never committed", rel);
  return tools::Ok();
}

}  // namespace

tools::Status SyncFileSystem(const tools::Context& ctx, di::Container& container) {
  if (container.Settings().s3.enabled) {
    return tools::Ok();
  }
  if (tools::Status recovered = RecoverInterruptedWrites(ctx, container); !recovered) {
    return tools::Wrap(recovered.error(), "cmd - syncFileSystem RecoverInterrupted failed");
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
