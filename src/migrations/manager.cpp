/*
 * Keeps a database schema in step with a list of migrations held in memory, using two bookkeeping
 * tables. Migrations must be registered first: Migrate, Downgrade and CheckFulfillment compare
 * registered_ with the table rows, matching on type and version. Migrate and Downgrade add missing
 * rows through RegisterNew, read the rows and the saved version outside the lock, and pick their
 * work from that snapshot. Each picked migration then runs inside RunInTransaction, where StateIs
 * rereads its state before the schema changes. RecordSuccess or RecordUndone writes the outcome on
 * the same transaction, while CheckFulfillment writes nothing.
 */
#include "src/migrations/manager.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "tools/core/format.hpp"
#include "tools/db/tx.hpp"

namespace file_storage::migrations {
namespace {

constexpr std::string_view kBaseline = "baseline";
constexpr std::string_view kVersioned = "versioned";

// A row starts as registered. Success and skipped keep Migrate from running it again, while
// registered, failure and undone leave it open to another run. These texts are stored in the
// table, so changing one would stop the code from recognising rows already written.
constexpr std::string_view kRegistered = "registered";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailure = "failure";
constexpr std::string_view kSkipped = "skipped";
constexpr std::string_view kUndone = "undone";

constexpr std::string_view kCreateVersionTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS version (\n\t\t\tversion TEXT\n\t\t)\n\t";
constexpr std::string_view kCreateMigrationsTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS migrations (\n\t\t\tid NUMERIC PRIMARY KEY,\n\t\t\trank "
    "BIGINT,\n\t\t\ttype TEXT,\n\t\t\tversion TEXT,\n\t\t\tdescription TEXT,\n\t\t\t"
    "registered_on TIMESTAMPTZ,\n\t\t\texecuted_on TIMESTAMPTZ,\n\t\t\tchecksum TEXT,\n\t\t\t"
    "state TEXT\n\t\t)\n\t";
// Looks only in the current schema, which is also where the unqualified CREATE TABLE statements
// put the tables. A table of the same name in another schema doesn't count.
constexpr std::string_view kTableExists =
    "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
    "WHERE table_schema = current_schema() AND table_name = $1)";
// Migrate relies on the rank order: the last matching baseline it meets is taken as the latest.
constexpr std::string_view kSelectRows =
    "SELECT id, rank, type, version, state FROM migrations ORDER BY rank ASC";
constexpr std::string_view kSelectVersion = "SELECT version FROM version LIMIT 1";
constexpr std::string_view kUpdateVersion = "UPDATE version SET version = $1 WHERE version = $2";
constexpr std::string_view kInsertVersion = "INSERT INTO version (version) VALUES ($1)";
constexpr std::string_view kInsertRow =
    "INSERT INTO migrations (id, rank, type, version, description, registered_on, executed_on, "
    "checksum, state) VALUES ($1, $2, $3, $4, $5, $6, NULL, $7, $8)";
// Changes the state alone, so a migration that failed keeps the executed_on it had, which is NULL
// if it never succeeded or was undone.
constexpr std::string_view kSetState = "UPDATE migrations SET state = $2 WHERE id = $1";
constexpr std::string_view kSelectState = "SELECT state FROM migrations WHERE id = $1";
// Every step that changes the schema or the bookkeeping holds this lock until it commits, and
// looks again at what it is about to do once it has the lock: instances that start together on
// one database then apply each migration once, instead of racing each other into failures.
constexpr std::string_view kLockMigrations = "SELECT pg_advisory_xact_lock($1::bigint)";
constexpr std::int64_t kMigrationsLock = 0x66732d6d69677274;  // "fs-migrt"
constexpr std::string_view kSetExecuted =
    "UPDATE migrations SET executed_on = $2, state = $3, checksum = $4 WHERE id = $1";
constexpr std::string_view kSkipRankedBefore = "UPDATE migrations SET state = $2 WHERE rank < $1";

// The migrations of this service carry no checksum.
constexpr std::string_view kChecksum = "";

constexpr std::string_view kNotCompleted =
    "found not completed forthcoming migrations, consider migrating";
constexpr std::string_view kFailed = "found failed migrations, consider fixing your db";
constexpr std::string_view kBehind =
    "target version falls behind migrations, consider raising target version";

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::now();
}

// localtime_r fills the caller's own struct, so concurrent calls don't overwrite each other's
// result. With a four-digit year the text takes 19 characters and a terminator, well within the 32
// bytes.
std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// `versioned` points at the same object that `migration` owns, so it lives as long as the entry
// does. It gives Downgrade access to the backward step without a cast.
struct MigrationsManager::Registered {
  std::string type;
  Version version;
  std::shared_ptr<const Migration> migration;
  const VersionedMigration* versioned;  // null for a baseline
};

// `version` is for comparing and sorting, `version_text` keeps the stored spelling for messages.
// `id` stays text because it is only passed back as a query parameter or put in error texts.
struct MigrationsManager::Row {
  std::string id;
  std::int64_t rank = 0;
  std::string type;
  Version version;
  std::string version_text;
  std::string state;
};

// The multiplication wraps modulo 2^32, which the hash depends on. Bytes are taken as unsigned
// char so that one above 127 isn't sign-extended. No separator goes between the parts: "ab" with
// "c" hashes the same as "a" with "bc". The result is the primary key of the row, so the version
// text must be spelled the same way each time, as Version::ToString does.
std::uint32_t MigrationID(std::string_view type, std::string_view version) {
  std::uint32_t hash = 2166136261u;
  for (std::string_view part : {type, version}) {
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 16777619u;
    }
  }
  return hash;
}

MigrationsManager::MigrationsManager(std::shared_ptr<tools::db::DB> db, Version target, LogSink log)
    : db_(std::move(db)), target_(target), log_(std::move(log)) {}

// Defined here because destroying registered_ needs the complete Registered type, which the header
// only declares.
MigrationsManager::~MigrationsManager() = default;

tools::Result<std::unique_ptr<MigrationsManager>> MigrationsManager::New(
    std::shared_ptr<tools::db::DB> db, std::string_view target, LogSink log) {
  auto version = ParseVersion(target);
  if (!version.ok()) {
    return version.error();
  }
  // std::make_unique can't reach the private constructor, hence the plain new, owned at once by
  // the unique_ptr.
  return std::unique_ptr<MigrationsManager>(
      new MigrationsManager(std::move(db), *version, std::move(log)));
}

void MigrationsManager::RegisterBaselineMigrations(
    std::vector<std::shared_ptr<const Migration>> migrations) {
  for (auto& m : migrations) {
    // Read before std::move(m) empties the pointer.
    const Version v = m->GetVersion();
    registered_.push_back(Registered{std::string(kBaseline), v, std::move(m), nullptr});
  }
}

void MigrationsManager::RegisterVersionedMigrations(
    std::vector<std::shared_ptr<const VersionedMigration>> migrations) {
  for (auto& m : migrations) {
    const Version v = m->GetVersion();
    // Taken before the move for the same reason. The move hands over ownership without relocating
    // the object, so this address stays valid.
    const VersionedMigration* versioned = m.get();
    registered_.push_back(Registered{std::string(kVersioned), v, std::move(m), versioned});
  }
}

// Does nothing when no sink was given. Some callers pass text that already ends in a newline, so
// one is added only where it is missing.
void MigrationsManager::Log(std::string_view text) const {
  if (!log_) {
    return;
  }
  std::string line = LocalDateTime() + " " + std::string(text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  log_(line);
}

tools::Result<bool> MigrationsManager::TableExists(const tools::Context& ctx,
                                                   tools::db::Executor& db,
                                                   std::string_view table) {
  auto rows = db.Exec(ctx, kTableExists, {table});
  if (!rows.ok()) {
    return rows.error();
  }
  // SELECT EXISTS yields a row whether or not the table is there, so an empty result is an error
  // and not a "no".
  if (rows->empty()) {
    return tools::Error("read table existence: no row");
  }
  auto exists = rows->front()[0].Bool();
  if (!exists.ok()) {
    return tools::Wrap(exists.error(), "read table existence");
  }
  return *exists;
}

// Both tables are created in one transaction, under the lock, so a failure on the second also
// undoes the first. IF NOT EXISTS alone would pass silently; the check beforehand means the
// message is logged only when a table is about to be created.
tools::Status MigrationsManager::CreateTables(const tools::Context& ctx) {
  struct Table {
    std::string_view name;
    std::string_view create;
    std::string_view message;
  };
  return RunInTransaction(ctx, [&](tools::db::Executor& tx) -> tools::Status {
    for (const Table& t :
         {Table{"version", kCreateVersionTable, "Table versions not found, creating"},
          Table{"migrations", kCreateMigrationsTable, "Table migrations not found, creating"}}) {
      auto exists = TableExists(ctx, tx, t.name);
      if (!exists.ok()) {
        return exists.error();
      }
      if (*exists) {
        continue;
      }
      Log(t.message);
      if (auto created = tx.Exec(ctx, t.create); !created.ok()) {
        return created.error();
      }
    }
    return tools::Ok();
  });
}

// One row whose rank or version can't be parsed fails the whole read, so no caller plans work from
// a partial list. A NULL rank reads as 0, below the ranks RegisterNew gives out, which start at 1.
tools::Result<std::vector<MigrationsManager::Row>> MigrationsManager::ReadRows(
    const tools::Context& ctx, tools::db::Executor& db) {
  auto result = db.Exec(ctx, kSelectRows);
  if (!result.ok()) {
    return result.error();
  }
  std::vector<Row> rows;
  // The columns in the order kSelectRows names them.
  for (tools::db::Row r : *result) {
    Row row;
    row.id = r[0].Text();
    if (!r[1].IsNull()) {
      auto rank = r[1].Int64();
      if (!rank.ok()) {
        return tools::Wrap(rank.error(), "migration row " + row.id + " rank");
      }
      row.rank = *rank;
    }
    row.type = r[2].Text();
    row.version_text = r[3].Text();
    row.state = r[4].Text();
    auto version = ParseVersion(row.version_text);
    if (!version.ok()) {
      return tools::Wrap(version.error(),
                         "migration row " + row.id + " version \"" + row.version_text + "\"");
    }
    row.version = *version;
    rows.push_back(std::move(row));
  }
  return rows;
}

// CreateTables leaves the version table empty, so until a migration has been recorded there is no
// row, and a default Version stands for "nothing applied yet".
tools::Result<Version> MigrationsManager::SavedVersion(const tools::Context& ctx) {
  auto rows = db_->Exec(ctx, kSelectVersion);
  if (!rows.ok()) {
    return rows.error();
  }
  if (rows->empty() || rows->front()[0].IsNull()) {
    return Version{};
  }
  return ParseVersion(rows->front()[0].Text());
}

// Reads and then writes, so it needs the caller's locked transaction to keep another instance from
// changing the row in between. An empty table gets its first row; otherwise the row is found by
// its old text.
tools::Status MigrationsManager::SaveVersion(const tools::Context& ctx, tools::db::Executor& db,
                                             const Version& version) {
  auto rows = db.Exec(ctx, kSelectVersion);
  if (!rows.ok()) {
    return rows.error();
  }
  tools::Result<tools::db::Rows> saved =
      rows->empty()
          ? db.Exec(ctx, kInsertVersion, {version.ToString()})
          : db.Exec(ctx, kUpdateVersion,
                    {version.ToString(), rows->front()[0].IsNull()
                                             ? tools::db::Param(std::nullopt)
                                             : tools::db::Param(rows->front()[0].Text())});
  return saved.ok() ? tools::Ok() : tools::Status(saved.error());
}

// Returns null when the table holds a row that this process has not registered; callers turn that
// into an error. The pointer leads into registered_, so registering more migrations can invalidate
// it.
const MigrationsManager::Registered* MigrationsManager::Find(const Row& row) const {
  for (const Registered& r : registered_) {
    if (r.type == row.type && r.version == row.version) {
      return &r;
    }
  }
  return nullptr;
}

// Adds a row for each registered migration the table lacks. The rows are read under the lock, so
// instances starting together don't insert the same one twice. A type and version pair must be
// registered only once: a second copy would also count as fresh, get the same id, and be refused
// by the primary key.
tools::Status MigrationsManager::RegisterNew(const tools::Context& ctx) {
  return RunInTransaction(ctx, [&](tools::db::Executor& tx) -> tools::Status {
    auto rows = ReadRows(ctx, tx);
    if (!rows.ok()) {
      return rows.error();
    }
    std::int64_t rank = 0;
    for (const Row& row : *rows) {
      rank = std::max(rank, row.rank);
    }
    std::vector<const Registered*> fresh;
    for (const Registered& r : registered_) {
      const bool known = std::any_of(rows->begin(), rows->end(), [&](const Row& row) {
        return row.type == r.type && row.version == r.version;
      });
      if (known) {
        continue;
      }
      for (const Row& row : *rows) {
        if (r.version < row.version) {
          return tools::Error(tools::Format(
              "Attempting to register migration with lower version than existing one. Type: %s. "
              "Identifier: %d",
              r.type, MigrationID(r.type, r.version.ToString())));
        }
      }
      fresh.push_back(&r);
    }
    // Stable, so that migrations of equal version keep the order in which they were registered.
    std::stable_sort(fresh.begin(), fresh.end(), [](const Registered* a, const Registered* b) {
      return a->version < b->version;
    });
    // Ranks continue from the highest stored one: if that is 4, two fresh migrations get 5 and 6.
    // In an empty table the first gets 1.
    for (const Registered* r : fresh) {
      const std::string version = r->version.ToString();
      auto inserted = tx.Exec(ctx, kInsertRow,
                              {MigrationID(r->type, version), ++rank, r->type, version,
                               r->migration->Description(), Now(), kChecksum, kRegistered});
      if (!inserted.ok()) {
        return inserted.error();
      }
    }
    return tools::Ok();
  });
}

// Asks the database again instead of trusting `row`, which was read before the lock was held. A
// row that has vanished or has a NULL state matches none of the states.
tools::Result<bool> MigrationsManager::StateIs(const tools::Context& ctx, tools::db::Executor& db,
                                               const Row& row,
                                               std::initializer_list<std::string_view> states) {
  auto rows = db.Exec(ctx, kSelectState, {row.id});
  if (!rows.ok()) {
    return rows.error();
  }
  if (rows->empty() || rows->front()[0].IsNull()) {
    return false;
  }
  const std::string_view state = rows->front()[0].Text();
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The advisory lock ends with the transaction, on commit and on rollback alike, so no path has to
// release it. `step` must do its work through `tx`; statements sent through db_ would not be
// rolled back with it. The result of a rollback is dropped so that the caller sees the error that
// caused it.
tools::Status MigrationsManager::RunInTransaction(
    const tools::Context& ctx, const std::function<tools::Status(tools::db::Executor& tx)>& step) {
  auto begun = db_->Begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  tools::db::Tx& tx = **begun;
  if (auto locked = tx.Exec(ctx, kLockMigrations, {kMigrationsLock}); !locked.ok()) {
    (void)tx.Rollback();
    return locked.error();
  }
  if (tools::Status done = step(tx); !done.ok()) {
    (void)tx.Rollback();
    return done;
  }
  return tx.Commit();
}

// Moves the saved version to this row. A baseline also replaces what was ranked before it: one of
// rank 4 marks ranks 1 to 3 as skipped, whatever their state was. The comparison is strict, so the
// baseline itself isn't touched and becomes a success in the last statement.
tools::Status MigrationsManager::RecordSuccess(const tools::Context& ctx, tools::db::Executor& db,
                                               const Row& row) {
  if (tools::Status s = SaveVersion(ctx, db, row.version); !s.ok()) {
    return s;
  }
  if (row.type == kBaseline) {
    if (auto skipped = db.Exec(ctx, kSkipRankedBefore, {row.rank, kSkipped}); !skipped.ok()) {
      return skipped.error();
    }
  }
  auto updated = db.Exec(ctx, kSetExecuted, {row.id, Now(), kSuccess, kChecksum});
  return updated.ok() ? tools::Ok() : tools::Status(updated.error());
}

tools::Status MigrationsManager::RecordUndone(const tools::Context& ctx, tools::db::Executor& db,
                                              const Row& row, const std::vector<Row>& by_version) {
  if (auto undone = db.Exec(ctx, kSetExecuted, {row.id, Now(), kUndone, kChecksum}); !undone.ok()) {
    return undone.error();
  }
  Version previous;
  for (const Row& r : by_version) {
    if ((r.type == kBaseline || r.type == kVersioned) && r.version < row.version) {
      previous = r.version;
    }
  }
  return SaveVersion(ctx, db, previous);
}

// Safe to repeat: rows already marked success or skipped are left out of the plan. An error stops
// the run, but migrations committed earlier in it stay applied, so the next call carries on from
// there.
tools::Status MigrationsManager::Migrate(const tools::Context& ctx) {
  Log("Preparing migrations execution");
  if (tools::Status created = CreateTables(ctx); !created.ok()) {
    return created;
  }
  if (tools::Status registered = RegisterNew(ctx); !registered.ok()) {
    return registered;
  }
  auto rows = ReadRows(ctx, *db_);
  if (!rows.ok()) {
    return rows.error();
  }
  auto saved = SavedVersion(ctx);
  if (!saved.ok()) {
    return saved.error();
  }

  std::vector<Row> plan;
  std::optional<Row> baseline;
  const bool has_baseline = std::any_of(rows->begin(), rows->end(), [](const Row& r) {
    return r.type == kBaseline && r.state == kSuccess;
  });
  if (!has_baseline) {
    Log("No successful baseline migrations found, planning to execute latest available");
    // Rows come in rank order and later matches overwrite earlier ones, so the highest-ranked
    // baseline within the target wins.
    for (const Row& r : *rows) {
      if (r.type == kBaseline && r.version <= target_) {
        baseline = r;
      }
    }
    if (baseline) {
      plan.push_back(*baseline);
    } else {
      Log("No relevant baseline migrations for current target version found");
    }
  }
  std::vector<Row> by_version = *rows;
  std::stable_sort(by_version.begin(), by_version.end(),
                   [](const Row& a, const Row& b) { return a.version < b.version; });
  for (const Row& r : by_version) {
    if (r.type == kVersioned && r.state != kSuccess && r.state != kSkipped &&
        r.version <= target_ && r.version > *saved &&
        (!baseline || r.version >= baseline->version)) {
      plan.push_back(r);
    }
  }

  for (const Row& row : plan) {
    Log(tools::Format("Executing %s migration: version %s. State: %s\n", row.type, row.version_text,
                      row.state));
    const Registered* migration = Find(row);
    if (migration == nullptr) {
      return tools::Error(tools::Format("migration (type: %s, version: %s) not found\n", row.type,
                                        row.version_text));
    }
    // The schema change and its bookkeeping commit together: a crash between them would
    // otherwise run an applied migration again at the next start.
    std::optional<tools::Error> failed;
    // Set when another instance finished this migration after the plan was made; the transaction
    // then commits without changes and no completion is logged.
    bool applied_elsewhere = false;
    tools::Status done = RunInTransaction(ctx, [&](tools::db::Executor& tx) -> tools::Status {
      auto applied = StateIs(ctx, tx, row, {kSuccess, kSkipped});
      if (!applied.ok()) {
        return applied.error();
      }
      if (*applied) {
        applied_elsewhere = true;
        return tools::Ok();
      }
      if (tools::Status migrated = migration->migration->Migrate(ctx, tx); !migrated.ok()) {
        failed = migrated.error();
        return migrated;
      }
      return RecordSuccess(ctx, tx, row);
    });
    // `failed` is set only by the migration's own step. An error from the lock, the state check,
    // the bookkeeping or the commit leaves it empty and is returned below without marking the row
    // as a failure.
    if (failed) {
      Log("Error occurred on migrate: " + failed->Text());
      // Recorded after the rollback, so that the next check names the failed migration.
      if (auto recorded = db_->Exec(ctx, kSetState, {row.id, kFailure}); !recorded.ok()) {
        Log("Recording the failed migration failed: " + recorded.error().Text());
      }
      return *failed;
    }
    if (!done.ok()) {
      return done;
    }
    if (!applied_elsewhere) {
      Log("Migration Complete");
    }
  }
  Log("Migrations completed, current repository version is up to date");
  return tools::Ok();
}

// Unlike Migrate, this doesn't create missing tables: without them there is no record of what to
// undo. Each step commits separately, so after an error the later versions already undone stay
// undone and the saved version matches the last one that succeeded.
tools::Status MigrationsManager::Downgrade(const tools::Context& ctx) {
  Log("Preparing downgrade execution");
  for (std::string_view table : {"version", "migrations"}) {
    auto exists = TableExists(ctx, *db_, table);
    if (!exists.ok()) {
      return exists.error();
    }
    if (!*exists) {
      return tools::Error("No migration table or version table found. Cannot perform downgrade");
    }
  }
  if (tools::Status registered = RegisterNew(ctx); !registered.ok()) {
    return registered;
  }
  auto rows = ReadRows(ctx, *db_);
  if (!rows.ok()) {
    return rows.error();
  }
  auto saved = SavedVersion(ctx);
  if (!saved.ok()) {
    return saved.error();
  }
  std::vector<Row> by_version = *rows;
  std::stable_sort(by_version.begin(), by_version.end(),
                   [](const Row& a, const Row& b) { return a.version < b.version; });

  for (auto it = by_version.rbegin(); it != by_version.rend(); ++it) {
    const Row& row = *it;
    if (row.type != kVersioned || row.version > *saved || row.version <= target_ ||
        row.state == kUndone) {
      continue;
    }
    Log(tools::Format("Downgrading %s migration: version %s. State: %s\n", row.type,
                      row.version_text, row.state));
    const Registered* migration = Find(row);
    if (migration == nullptr || migration->versioned == nullptr) {
      return tools::Error(tools::Format("migration (type: %s, version: %s) not found\n", row.type,
                                        row.version_text));
    }
    // Tells a failure before or in the backward step, which is logged, from one in the bookkeeping
    // or commit, which is only returned. In both cases the rollback leaves the row's state as it
    // was, so a later call tries it again.
    bool downgraded = false;
    bool undone_elsewhere = false;
    tools::Status done = RunInTransaction(ctx, [&](tools::db::Executor& tx) -> tools::Status {
      auto undone_already = StateIs(ctx, tx, row, {kUndone});
      if (!undone_already.ok()) {
        return undone_already.error();
      }
      if (*undone_already) {
        undone_elsewhere = true;
        return tools::Ok();
      }
      if (tools::Status undone = migration->versioned->Downgrade(ctx, tx); !undone.ok()) {
        return undone;
      }
      downgraded = true;
      return RecordUndone(ctx, tx, row, by_version);
    });
    if (!done.ok()) {
      if (!downgraded) {
        Log("Error occurred on migrate: " + done.error().Text());
      }
      return done;
    }
    if (!undone_elsewhere) {
      Log("Downgrade complete");
    }
  }
  Log("Downgrade completed");
  return tools::Ok();
}

// An error result means the check itself couldn't be made; an unfulfilled answer carries its
// reason. The tests run in a fixed order and the first that fails decides the reason.
tools::Result<Fulfillment> MigrationsManager::CheckFulfillment(const tools::Context& ctx) {
  const auto not_fulfilled = [](std::string_view reason) {
    return Fulfillment{false, tools::Error(std::string(reason))};
  };
  for (std::string_view table : {"version", "migrations"}) {
    auto exists = TableExists(ctx, *db_, table);
    if (!exists.ok()) {
      return exists.error();
    }
    if (!*exists) {
      return not_fulfilled(kNotCompleted);
    }
  }
  auto rows = ReadRows(ctx, *db_);
  if (!rows.ok()) {
    return rows.error();
  }
  auto saved = SavedVersion(ctx);
  if (!saved.ok()) {
    return saved.error();
  }
  for (const Row& r : *rows) {
    if (r.version >= *saved && r.state != kSuccess) {
      return not_fulfilled(kNotCompleted);
    }
  }
  for (const Registered& m : registered_) {
    const bool has_row = std::any_of(rows->begin(), rows->end(), [&](const Row& r) {
      return r.type == m.type && r.version == m.version;
    });
    if (!has_row) {
      return not_fulfilled(kNotCompleted);
    }
  }
  // Failures at or above the saved version were already answered by the first loop, so this finds
  // those below it.
  if (std::any_of(rows->begin(), rows->end(), [](const Row& r) { return r.state == kFailure; })) {
    return not_fulfilled(kFailed);
  }
  // Reached when nothing is pending, for example when the database is at 1.20.2 and the target is
  // 1.18.0.
  const auto above_target = [&](const Version& v) { return v > target_; };
  if (std::any_of(rows->begin(), rows->end(),
                  [&](const Row& r) { return above_target(r.version); }) ||
      std::any_of(registered_.begin(), registered_.end(),
                  [&](const Registered& m) { return above_target(m.version); })) {
    return not_fulfilled(kBehind);
  }
  return Fulfillment{true, std::nullopt};
}

}  // namespace file_storage::migrations
