// A fresh, fully migrated PostgreSQL database per test on the server that the test harness
// started, dropped again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <random>
#include <string>

#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "src/repository/db/handle.hpp"

namespace file_storage::testing {

// The values must match exactly: FS_REQUIRE_SERVICES counts only as "1" and CI only as "true", so
// CI=1 does not make the services required.
inline bool ServicesRequired() {
  const char* require = std::getenv("FS_REQUIRE_SERVICES");
  const char* ci = std::getenv("CI");
  // The null checks come first because building a std::string from a null pointer is undefined.
  return (require != nullptr && std::string{require} == "1") ||
         (ci != nullptr && std::string{ci} == "true");
}

// A variable that is set but empty is treated like one that is not set.
inline std::optional<std::string> Setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string{value};
}

// Create makes the empty database, the private constructor opens the pool and migrates, and the
// destructor drops the database.
class TestDatabase {
 public:
  // Null when the harness settings are missing (the caller fails or skips).
  static std::unique_ptr<TestDatabase> Create() {
    const auto host = Setting("FS_TEST_PG_HOST");
    const auto port = Setting("FS_TEST_PG_PORT");
    const auto user = Setting("FS_TEST_PG_USER");
    if (!host || !port || !user)
      return nullptr;
    // Ends in a slash so that a database name can be appended: "postgres" for administration, the
    // generated name for the test.
    const std::string server = "postgresql://" + *user + "@" + *host + ":" + *port + "/";
    std::mt19937_64 random{std::random_device{}()};
    // The random number keeps tests that share a server apart. The name has only lower-case
    // letters, digits and underscores, so the SQL can use it unquoted.
    const std::string name = "storage_test_" + std::to_string(random());
    {
      pqxx::connection admin(server + "postgres");
      // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence nontransaction; the
      // same holds for the drop.
      pqxx::nontransaction(admin).exec("CREATE DATABASE " + name);
    }
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<TestDatabase>(new TestDatabase(server, name));
  }

  ~TestDatabase() {
    // Members are destroyed only after this body has run, so the pool is released by hand before
    // the drop.
    pool_.reset();
    // An exception leaving a destructor would end the whole test process.
    try {
      pqxx::connection admin(server_ + "postgres");
      // FORCE ends sessions that are still open, for example when a test still holds a copy of the
      // pool pointer; otherwise they would block the drop.
      pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // A database left behind is dropped with the throw-away server.
    }
  }

  const std::shared_ptr<tools::db::DB>& pool() const { return pool_; }
  std::string dsn() const { return server_ + name_; }

  // One value of a query, run on a connection of its own.
  template <class T>
  T Query(const std::string& sql) const {
    pqxx::connection connection(dsn());
    pqxx::work work(connection);
    // exec1 throws unless the query returns exactly one row.
    T value = work.exec1(sql)[0].as<T>();
    work.commit();
    return value;
  }
  void Exec(const std::string& sql) const {
    pqxx::connection connection(dsn());
    pqxx::work work(connection);
    work.exec(sql);
    // Without the commit, the destructor of work would roll the change back and other connections
    // would never see it.
    work.commit();
  }

 private:
  // Each failing step throws, so a constructed object has a pool and a migrated schema. dsn() can
  // be used here because server_ and name_ are already initialised.
  TestDatabase(std::string server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {
    auto pool = repository::db::New(dsn(), 20, 20, true);
    if (!pool.ok())
      throw std::runtime_error(pool.error().Text());
    pool_ = *pool;
    auto manager = migrations::MigrationsManager::New(pool_, "1.20.2", [](std::string_view) {});
    if (!manager.ok())
      throw std::runtime_error(manager.error().Text());
    (*manager)->RegisterBaselineMigrations(migrations::BaselineMigrations());
    (*manager)->RegisterVersionedMigrations(migrations::VersionedMigrations());
    if (tools::Status migrated = (*manager)->Migrate(tools::Context()); !migrated.ok())
      throw std::runtime_error(migrated.error().Text());
    auto fulfilled = (*manager)->CheckFulfillment(tools::Context());
    if (!fulfilled.ok() || !fulfilled->fulfilled)
      throw std::runtime_error("the test database is not fully migrated");
  }

  std::string server_;
  std::string name_;
  std::shared_ptr<tools::db::DB> pool_;
};

}  // namespace file_storage::testing

// Opens a test database into `var`; fails the test when servers are required, skips otherwise.
#define FS_REQUIRE_DATABASE(var)                                                 \
  var = ::file_storage::testing::TestDatabase::Create();                         \
  if (!var) {                                                                    \
    if (::file_storage::testing::ServicesRequired())                             \
      FAIL() << "FS_TEST_PG_* is not set: source the services.env of "           \
             << "scripts/services.sh start";                                     \
    GTEST_SKIP() << "FS_TEST_PG_* is not set; run the tests through ./dev test"; \
  }
