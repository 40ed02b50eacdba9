// The storage steps of the run sequence: the migration between the storage modes, the start-up
// synchronisation of the storage root with the metadata, and the temporary-file cleanup (a
// first pass, then its periodic loop).
#pragma once

#include "src/di/components.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/task_group.hpp"

namespace file_storage::cmd {

// One pass of the storage migration, in both storage modes: the job decides whether the data
// has to move.
tools::Status StartMigrateToS3Tasks(const tools::Context& ctx, di::Components& components);

// One synchronisation pass, unless the data lives in S3 (s3.enabled): there is no storage root
// to reconcile then. Before it, what processes that ended left half made in the temporary
// directory is removed, so that the pass never adopts it.
tools::Status SyncFileSystem(const tools::Context& ctx, di::Components& components);

// One cleanup pass; when it succeeds, the cleanup loop as a service task with the same context.
// A failed first pass starts nothing.
tools::Status StartBackgroundTasks(const tools::Context& ctx, di::Components& components,
                                   tools::TaskGroup& service_tasks);

}  // namespace file_storage::cmd
