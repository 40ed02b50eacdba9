/*
 * Gives the file repository a callback that looks up a metadata record for each path it asks
 * about, then logs the paths it reports as removed.
 */
#include "src/jobs/interrupted_writes.hpp"

#include "tools/logging/system_logger.hpp"

namespace file_storage::jobs {

tools::Status RecoverInterruptedWrites(const tools::Context& ctx, const repository::FileRepo& files,
                                       repository::MetadataRepo& metadata) {
  auto removed = files.RecoverInterrupted([&](std::string_view rel) -> tools::Result<bool> {
    auto found = metadata.GetFileMetaByRelativePath(ctx, rel);
    // A failed lookup is passed on as an error, so it is never mistaken for a missing record.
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

}  // namespace file_storage::jobs
