// Writes failed statements through the system logger at error level, coloured, with the
// caller's location, the error, the time taken, the rows and the SQL with its parameters.
#pragma once

#include <string>

#include "tools/db/executor.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::repository::db {

// The SQL text with every $n replaced by the n-th parameter as a quoted literal (NULL for null).
std::string ExplainSQL(std::string_view sql, const tools::db::Params& params);

// The record text for a failed statement.
std::string FailedStatementLine(const tools::db::StatementTrace& trace);

// Logs failed statements only; successful and slow ones stay quiet at this level.
tools::db::StatementLogger NewStatementLogger(tools::logging::SystemLogger logger);

}  // namespace file_storage::repository::db
