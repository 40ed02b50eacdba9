// The process's database handle: the connection pool opened with the database settings and
// given the statement logger that writes failed statements through the system logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/core/error.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::repository::db {

// Opens the pool (no connection lifetime limit) and installs the statement logger.
tools::Result<std::shared_ptr<tools::db::DB>> New(const std::string& dsn,
                                                  std::int64_t max_opened_connections,
                                                  std::int64_t max_idle_connections,
                                                  bool prepared_statements);

}  // namespace file_storage::repository::db
