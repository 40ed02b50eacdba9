// The repository layer: the database handle and what is built on it.
#include "src/di/container.hpp"
#include "src/migrations/migrations.hpp"
#include "src/repository/db/handle.hpp"
#include "src/repository/fs_repo.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::di {

std::shared_ptr<tools::db::DB> Container::DB() {
  // The settings are read when the builder runs, so changes made to them after the handle is built
  // have no effect on it.
  return Provide(db_, [this] {
    const config::DatabaseSettings& s = settings_.database;
    return repository::db::New(s.dsn, s.max_opened_connections, s.max_idle_connections,
                               s.prepared_statements);
  });
}

// The cached component is the function, not a manager. Two calls of MigrationManager() return the
// same function, while two calls of that function give two separate managers, each with its own
// target.
std::shared_ptr<MigrationManagerConstructor> Container::MigrationManager() {
  return Provide(
      migration_manager_, [this]() -> tools::Result<std::shared_ptr<MigrationManagerConstructor>> {
        // The handle is fetched before the function is made, so a database that cannot be opened
        // stops the process here and not when the first manager is requested. The captured copy
        // keeps the handle alive as long as the function exists.
        std::shared_ptr<tools::db::DB> db = DB();
        return std::make_shared<MigrationManagerConstructor>(
            [db](std::string_view target)
                -> tools::Result<std::shared_ptr<migrations::MigrationsManager>> {
              // The manager writes whole lines; each becomes an info record.
              auto writer = std::make_shared<tools::logging::LogWriter>(
                  tools::logging::DefaultSystemLogger().Writer());
              auto manager = migrations::MigrationsManager::New(
                  db, target, [writer](std::string_view text) { writer->Write(text); });
              // The check must come before the registrations, which dereference the result. The
              // error goes back to the function's caller and does not pass through Provide, so it
              // does not stop the process by itself.
              if (!manager) {
                return tools::Wrap(manager.error(),
                                   "di - provideMigrationManager NewMigrationsManager failed");
              }
              (*manager)->RegisterBaselineMigrations(migrations::BaselineMigrations());
              (*manager)->RegisterVersionedMigrations(migrations::VersionedMigrations());
              // New yields sole ownership, and the move converts it to the shared pointer that the
              // function type promises.
              return std::shared_ptr<migrations::MigrationsManager>(std::move(*manager));
            });
      });
}

// Extractor and Injector both go through DB(), so they work on one handle and one set of
// connection limits.
std::shared_ptr<repository::db::Extractor> Container::Extractor() {
  return Provide(extractor_, [this]() -> tools::Result<std::shared_ptr<repository::db::Extractor>> {
    return repository::db::NewDBExtractor(DB());
  });
}

std::shared_ptr<repository::db::Injector> Container::Injector() {
  return Provide(injector_, [this]() -> tools::Result<std::shared_ptr<repository::db::Injector>> {
    return repository::db::NewDBInjector(DB());
  });
}

std::shared_ptr<repository::MetadataRepo> Container::MetadataRepo() {
  return Provide(metadata_repo_,
                 [this]() -> tools::Result<std::shared_ptr<repository::MetadataRepo>> {
                   // Asking for the metadata repository also builds the extractor and, below it,
                   // the database handle.
                   return repository::NewObjectsMetadataRepo(Extractor());
                 });
}

std::shared_ptr<repository::FileRepo> Container::FileRepo() {
  // UseCases, StorageDownloads and AssetDownloads all ask for this repository. With S3 enabled,
  // the first of them to be requested therefore ends the process with the error text below.
  return Provide(file_repo_, [this]() -> tools::Result<std::shared_ptr<repository::FileRepo>> {
    // The storage mode is fixed for the life of the process; an S3 mode this build cannot serve
    // must stop the start-up instead of silently storing files on the local disk.
    if (settings_.s3.enabled)
      return tools::Error("repository - NewFileRepo S3 storage is not supported by this build");
    const config::ZipSettings& zip = settings_.zip;
    // The archive limits are passed by position: unpacked size, entries, depth, ratio. Swapping
    // two of them could still compile and would apply the wrong limit.
    return repository::NewFileSystemRepo(
        settings_.storage.root_path,
        {zip.max_unpacked_size, zip.max_entries, zip.max_depth, zip.max_ratio});
  });
}

}  // namespace file_storage::di
