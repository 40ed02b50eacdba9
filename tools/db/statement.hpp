// Runs one statement inside a libpqxx transaction object and turns every driver exception into
// an Error. Shared by the pool (autocommit) and by transactions.
#pragma once

#include <pqxx/result>
#include <pqxx/transaction_base>
#include <source_location>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/params.hpp"

namespace tools::db {

class DB;

struct StatementOutcome {
  Result<pqxx::result> result;
  bool broken_connection = false;  // the connection must not be reused
};

StatementOutcome RunStatement(const DB& pool, pqxx::transaction_base& tx, const Context& ctx,
                              std::string_view sql, const Params& params,
                              std::source_location where);

// The Error for a libpqxx exception; `broken` is set when the connection is lost.
Error ErrorFromException(const std::exception& e, bool& broken);

}  // namespace tools::db
