/*
 * Builds and drops uniquely named PostgreSQL databases from settings in the environment. The
 * constructor and destructor reach the server through its "postgres" database, while Exec opens a
 * fresh connection to the test's own database through dsn_.
 */
#include "tests/db/test_database.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <pqxx/pqxx>
#include <random>

namespace file_storage::testing {
namespace {

std::string Env(const char* name) {
  // An unset variable reads as an empty string, so PostgresConfigured treats unset and empty
  // alike.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool PostgresConfigured() {
  return !Env("FS_TEST_PG_HOST").empty() && !Env("FS_TEST_PG_PORT").empty() &&
         !Env("FS_TEST_PG_USER").empty();
}

bool ServicesRequired() {
  return Env("FS_REQUIRE_SERVICES") == "1" || Env("CI") == "true";
}

std::string ServerDsn(const std::string& database) {
  return "postgresql://" + Env("FS_TEST_PG_USER") + "@" + Env("FS_TEST_PG_HOST") + ":" +
         Env("FS_TEST_PG_PORT") + "/" + database;
}

TestDatabase::TestDatabase() {
  // The counter separates databases within one process, the pid those of processes running
  // together, as in fs_test_4711_0_83112.
  static std::atomic<int> counter{0};
  std::random_device random;
  name_ = "fs_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 1000000);
  dsn_ = ServerDsn(name_);
  pqxx::connection admin(ServerDsn("postgres"));
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence nontransaction.
  pqxx::nontransaction tx(admin);
  tx.exec("CREATE DATABASE " + tx.quote_name(name_));
}

TestDatabase::~TestDatabase() {
  try {
    pqxx::connection admin(ServerDsn("postgres"));
    pqxx::nontransaction tx(admin);
    // FORCE ends sessions still open on the database, which would otherwise block the drop.
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping test database " << name_ << ": " << e.what();
  }
}

pqxx::result TestDatabase::Exec(const std::string& sql) const {
  pqxx::connection connection(dsn_);
  pqxx::work work(connection);
  pqxx::result result = work.exec(sql);
  work.commit();
  return result;
}

}  // namespace file_storage::testing
