// Something that runs SQL statements: the connection pool itself (each statement on a pooled
// connection, autocommit) or an open transaction (every statement on its one connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/params.hpp"
#include "tools/db/rows.hpp"

namespace tools::db {

class DB;

// The SQLSTATE code of a statement the server rejected (for example "23505", unique violation).
struct SqlStateDetail : ErrorDetail {
  explicit SqlStateDetail(std::string code) : code(std::move(code)) {}
  std::string code;
};

// What the statement logger learns about one statement, failed or not.
struct StatementTrace {
  const Context& ctx;
  std::source_location where;
  std::string_view sql;
  const Params& params;
  const Error* error;  // null on success
  std::chrono::nanoseconds elapsed;
  std::int64_t rows;  // rows returned or affected
};

using StatementLogger = std::function<void(const StatementTrace&)>;

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement with its parameters ($1, $2, ...) as an unnamed statement. Without
  // parameters the text may hold several statements separated by ";". Every driver failure
  // comes back as an Error (the server's message text, or "context canceled" when ctx ended).
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {},
                    std::source_location where = std::source_location::current()) {
    return DoExec(ctx, sql, params, where);
  }

  // The pool behind this executor, for work that needs a pooled connection of its own.
  virtual Result<std::shared_ptr<DB>> Pool() = 0;

 protected:
  virtual Result<Rows> DoExec(const Context& ctx, std::string_view sql, const Params& params,
                              std::source_location where) = 0;
};

}  // namespace tools::db
