// The schema migration manager: registers migrations in the bookkeeping tables "version" and
// "migrations", applies them up to a target version, undoes versioned ones above a target, and
// tells whether the database is fully migrated.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/migrations/migration.hpp"
#include "src/migrations/version.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::migrations {

// Receives the manager's log output: lines prefixed with the local date and time.
using LogSink = std::function<void(std::string_view text)>;

struct Fulfillment {
  bool fulfilled = false;
  std::optional<tools::Error> reason;  // why not, when not fulfilled
};

// The id of a migration row: 32-bit FNV-1a of the type text followed by the version text.
std::uint32_t MigrationID(std::string_view type, std::string_view version);

class MigrationsManager {
 public:
  // Fails with "version parse failed" when `target` is not a version.
  static tools::Result<std::unique_ptr<MigrationsManager>> New(std::shared_ptr<tools::db::DB> db,
                                                               std::string_view target,
                                                               LogSink log);
  ~MigrationsManager();

  void RegisterBaselineMigrations(std::vector<std::shared_ptr<const Migration>> migrations);
  void RegisterVersionedMigrations(
      std::vector<std::shared_ptr<const VersionedMigration>> migrations);

  const Version& Target() const { return target_; }

  // Brings the schema up to the target. Each migration commits together with its bookkeeping.
  // A migration that fails is rolled back, recorded as "failure", and its error ends the run.
  tools::Status Migrate(const tools::Context& ctx);
  // Undoes the versioned migrations above the target, newest first, each together with its
  // bookkeeping.
  tools::Status Downgrade(const tools::Context& ctx);
  tools::Result<Fulfillment> CheckFulfillment(const tools::Context& ctx);

 private:
  struct Registered;
  struct Row;

  MigrationsManager(std::shared_ptr<tools::db::DB> db, Version target, LogSink log);

  void Log(std::string_view text) const;
  tools::Result<bool> TableExists(const tools::Context& ctx, tools::db::Executor& db,
                                  std::string_view table);
  tools::Status CreateTables(const tools::Context& ctx);
  tools::Result<std::vector<Row>> ReadRows(const tools::Context& ctx, tools::db::Executor& db);
  // Whether the row's state is one of `states` now (another instance may have changed it).
  tools::Result<bool> StateIs(const tools::Context& ctx, tools::db::Executor& db, const Row& row,
                              std::initializer_list<std::string_view> states);
  tools::Result<Version> SavedVersion(const tools::Context& ctx);
  tools::Status SaveVersion(const tools::Context& ctx, tools::db::Executor& db,
                            const Version& version);
  tools::Status RegisterNew(const tools::Context& ctx);
  const Registered* Find(const Row& row) const;
  // Runs `step` in a transaction that first takes the lock on migrating, shared by every
  // instance on the database.
  tools::Status RunInTransaction(const tools::Context& ctx,
                                 const std::function<tools::Status(tools::db::Executor& tx)>& step);
  // The bookkeeping of an applied or undone migration, in the migration's own transaction.
  tools::Status RecordSuccess(const tools::Context& ctx, tools::db::Executor& db, const Row& row);
  tools::Status RecordUndone(const tools::Context& ctx, tools::db::Executor& db, const Row& row,
                             const std::vector<Row>& by_version);

  std::shared_ptr<tools::db::DB> db_;
  Version target_;
  LogSink log_;
  std::vector<Registered> registered_;
};

}  // namespace file_storage::migrations
