// Throw-away PostgreSQL databases for integration tests: each test gets a database of its own
// on the server that ./dev test starts, dropped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <pqxx/pqxx>
#include <string>

namespace file_storage::testing {

// The server's connection settings, when the harness exported them.
bool PostgresConfigured();
// True under CI=true or FS_REQUIRE_SERVICES=1: a missing server is then a failure.
bool ServicesRequired();

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }

  // Runs SQL in a committed transaction on a connection of its own, behind the back of any pool.
  pqxx::result Exec(const std::string& sql) const;
  // The one value of a query that must return exactly one row.
  template <class T>
  T Query(const std::string& sql) const {
    const pqxx::result result = Exec(sql);
    if (result.size() != 1)
      throw std::runtime_error(sql + ": " + std::to_string(result.size()) + " rows, not one");
    return result[0][0].as<T>();
  }

 private:
  std::string name_;
  std::string dsn_;
};

// "postgresql://user@host:port/<database>"
std::string ServerDsn(const std::string& database);

}  // namespace file_storage::testing

// Skips the test without a configured server, or fails it when servers are required.
#define FS_REQUIRE_POSTGRES()                                                      \
  do {                                                                             \
    if (!::file_storage::testing::PostgresConfigured()) {                          \
      if (::file_storage::testing::ServicesRequired()) {                           \
        FAIL() << "FS_TEST_PG_* is not set: source the services.env of "           \
                  "scripts/services.sh start";                                     \
      }                                                                            \
      GTEST_SKIP() << "FS_TEST_PG_* is not set; run the tests through ./dev test"; \
    }                                                                              \
  } while (false)
