// Runs one statement inside a libpqxx transaction object and turns every driver exception into
// an Error. Shared by the pool (autocommit) and by transactions.
#pragma once

#include <cstddef>
#include <functional>
#include <pqxx/connection_base>
#include <pqxx/result>
#include <pqxx/transaction_base>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/params.hpp"

namespace tools::db {

class DB;

struct StatementOutcome {
  Result<pqxx::result> result;
  bool broken_connection = false;  // the connection must not be reused
};

// The statements prepared on one connection so far, by their text. Preparing spares the server
// parsing and planning a statement each time it runs; a connection pooler in transaction mode
// cannot carry prepared statements between clients, so the pool may leave them off.
class PreparedStatements {
 public:
  // A connection keeps at most this many: a caller that builds statement texts on the fly must
  // not grow a connection's memory (and the server's) without bound.
  static constexpr std::size_t kMaxPerConnection = 256;

  // The name sql is prepared under on conn, or null when the connection holds the most it may
  // (the statement then runs unprepared). The first call registers it with libpqxx, which
  // prepares it on the server when it first runs.
  const std::string* NameOf(pqxx::connection_base& conn, std::string_view sql);

 private:
  // Looked up by string_view, so that finding a prepared statement copies nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
};

// Runs sql with its parameters; a statement with parameters runs prepared when `prepared` is
// given (a text without parameters may hold several statements, which cannot be prepared).
StatementOutcome RunStatement(const DB& pool, pqxx::transaction_base& tx,
                              PreparedStatements* prepared, const Context& ctx,
                              std::string_view sql, const Params& params,
                              std::source_location where);

// The Error for a libpqxx exception; `broken` is set when the connection is lost.
Error ErrorFromException(const std::exception& e, bool& broken);

}  // namespace tools::db
