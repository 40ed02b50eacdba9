/*
 * Opens the database pool from a DSN and 64-bit connection limits, then sets its
 * prepared-statement mode and statement logger before handing it to the caller.
 */
#include "src/repository/db/handle.hpp"

#include <algorithm>
#include <limits>

#include "src/repository/db/statement_logger.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::repository::db {
namespace {

// Saturates instead of letting the cast change the value: 5000000000 becomes 2147483647 where int
// has 32 bits. Zero and negative values within range pass through unchanged.
int ClampToInt(std::int64_t n) {
  return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

tools::Result<std::shared_ptr<tools::db::DB>> New(const std::string& dsn,
                                                  std::int64_t max_opened_connections,
                                                  std::int64_t max_idle_connections,
                                                  bool prepared_statements) {
  auto db = tools::db::ConnectDB(dsn, ClampToInt(max_opened_connections),
                                 ClampToInt(max_idle_connections), std::chrono::nanoseconds{0});
  // Return before the setters below, which dereference the pool that a failed connect does not
  // provide.
  if (!db.ok()) {
    return db.error();
  }
  (*db)->SetPrepareStatements(prepared_statements);
  (*db)->SetStatementLogger(NewStatementLogger(tools::logging::DefaultSystemLogger()));
  return db;
}

}  // namespace file_storage::repository::db
