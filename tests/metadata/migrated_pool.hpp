// A connection pool to a test database migrated to the program's version, for the suites that
// exercise the metadata schema through the repository.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::testing {

// Null (with a test failure) when connecting or migrating fails.
inline std::shared_ptr<tools::db::DB> MigratedPool(const std::string& dsn, int connections) {
  auto pool = tools::db::ConnectDB(dsn, connections, connections, std::chrono::nanoseconds(0));
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  auto manager = migrations::MigrationsManager::New(*pool, "1.20.2", nullptr);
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
  return *pool;
}

}  // namespace file_storage::testing
