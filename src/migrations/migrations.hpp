// The service's schema migrations, in the order they are registered: the baseline 1.0.0.0,
// then the versioned 1.0.0.1, 1.0.0.2, 1.0.0.3, 1.18.0 and 1.20.2.
#pragma once

#include <memory>
#include <vector>

#include "src/migrations/migration.hpp"

namespace file_storage::migrations {

std::shared_ptr<const SqlMigration> Version_1_0_0_0();
std::shared_ptr<const SqlMigration> Version_1_0_0_1();
std::shared_ptr<const SqlMigration> Version_1_0_0_2();
std::shared_ptr<const SqlMigration> Version_1_0_0_3();
std::shared_ptr<const SqlMigration> Version_1_18_0();
std::shared_ptr<const SqlMigration> Version_1_20_2();

std::vector<std::shared_ptr<const Migration>> BaselineMigrations();
std::vector<std::shared_ptr<const VersionedMigration>> VersionedMigrations();

}  // namespace file_storage::migrations
