// Makes the schema migration managers of the service: each call makes a new manager on the
// database handle for a target version, with the service's migrations registered.
#pragma once

#include <memory>
#include <string_view>

#include "src/migrations/manager.hpp"
#include "tools/core/error.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::di {

class MigrationManagerConstructor {
 public:
  explicit MigrationManagerConstructor(std::shared_ptr<tools::db::DB> db) : db_(std::move(db)) {}

  // Fails with "di - provideMigrationManager NewMigrationsManager failed" when the manager cannot
  // be made (for a target that is not a version). The manager writes whole lines; each becomes
  // an info record of the system logger.
  tools::Result<std::unique_ptr<migrations::MigrationsManager>> operator()(
      std::string_view target) const;

 private:
  std::shared_ptr<tools::db::DB> db_;
};

}  // namespace file_storage::di
