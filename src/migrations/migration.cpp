/*
 * Runs the stored SQL on the caller's handle and puts the package name in front of errors.
 * MigrationsManager passes its open transaction, so a failing text is rolled back with whatever
 * ran before it there.
 */
#include "src/migrations/migration.hpp"

namespace file_storage::migrations {

tools::Status SqlMigration::Migrate(const tools::Context& ctx, tools::db::Executor& db) const {
  auto done = db.Exec(ctx, forward_sql_);
  if (!done.ok()) {
    return tools::Wrap(done.error(), package_ + " migration Migrate Exec failed");
  }
  return tools::Ok();
}

tools::Status SqlMigration::Downgrade(const tools::Context& ctx, tools::db::Executor& db) const {
  if (backward_sql_.empty()) {
    return tools::Ok();
  }
  auto done = db.Exec(ctx, backward_sql_);
  if (!done.ok()) {
    return tools::Wrap(done.error(), package_ + " migration Downgrade Exec failed");
  }
  return tools::Ok();
}

}  // namespace file_storage::migrations
