/*
 * Builds a migration manager for one target version, registers the baseline and versioned
 * migrations on it and hands it to the caller, who owns it.
 */
#include "src/di/migration_manager.hpp"

#include "src/migrations/migrations.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::di {

tools::Result<std::unique_ptr<migrations::MigrationsManager>>
MigrationManagerConstructor::operator()(std::string_view target) const {
  // Shared ownership lets the callback below keep the writer alive after this function returns.
  auto writer =
      std::make_shared<tools::logging::LogWriter>(tools::logging::DefaultSystemLogger().Writer());
  auto manager = migrations::MigrationsManager::New(
      db_, target, [writer](std::string_view text) { writer->Write(text); });
  if (!manager)
    return tools::Wrap(manager.error(), "di - provideMigrationManager NewMigrationsManager failed");
  (*manager)->RegisterBaselineMigrations(migrations::BaselineMigrations());
  (*manager)->RegisterVersionedMigrations(migrations::VersionedMigrations());
  return manager;
}

}  // namespace file_storage::di
