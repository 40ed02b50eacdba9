// A connection pool to a test database migrated to the program's version, for the suites that
// run the service's repositories, use cases and jobs over the real schema.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "src/repository/db/handle.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::testing {

// The service's own database handle (pool, statement logger, prepared statements as the
// service runs them by default) over `dsn`, with every migration applied. Null (with a test
// failure) when connecting or migrating fails.
inline std::shared_ptr<tools::db::DB> MigratedPool(const std::string& dsn, int connections) {
  auto pool = repository::db::New(dsn, connections, connections, true);
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  auto manager = migrations::MigrationsManager::New(*pool, "1.20.2", [](std::string_view) {});
  if (!manager.ok()) {
    ADD_FAILURE() << manager.error().Text();
    return nullptr;
  }
  (*manager)->RegisterBaselineMigrations(migrations::BaselineMigrations());
  (*manager)->RegisterVersionedMigrations(migrations::VersionedMigrations());
  if (tools::Status migrated = (*manager)->Migrate(tools::Context::Background()); !migrated.ok()) {
    ADD_FAILURE() << migrated.error().Text();
    return nullptr;
  }
  auto fulfilled = (*manager)->CheckFulfillment(tools::Context::Background());
  if (!fulfilled.ok() || !fulfilled->fulfilled) {
    ADD_FAILURE() << "the test database is not fully migrated";
    return nullptr;
  }
  return *pool;
}

}  // namespace file_storage::testing
