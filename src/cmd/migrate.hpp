// The database steps of the command line: the migrate command, the schema migration that
// `run --migrate` performs, and the schema check every run makes before it starts anything.
#pragma once

#include <string_view>

#include "src/cmd/args.hpp"
#include "src/di/components.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::cmd {

// Migrates (or, with `down`, downgrades) the schema to `args.version` (the program version when
// empty). Returns 0; a failure is a fatal record (status 1). Builds only the database handle
// and the migration manager: no broker, server or signal handling.
int Migrate(di::Components& components, const MigrateArgs& args);

// Brings the schema up to `version`, or undoes migrations above it when `down` is set.
tools::Status ExecuteMigrations(di::Components& components, bool down, std::string_view version);

// Refuses a database that is not fully migrated for the program version, unless `force`: then
// the reason and a repair notice are logged as warnings and the run goes on.
tools::Status CheckDB(const tools::Context& ctx, di::Components& components, bool force);

}  // namespace file_storage::cmd
