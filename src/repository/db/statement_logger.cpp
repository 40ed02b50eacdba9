/*
 * Builds the log record of a failed statement: the hook drops traces without an error or below the
 * enabled level, and the rest are formatted with their parameters written into the SQL for
 * reading.
 */
#include "src/repository/db/statement_logger.hpp"

#include <cstdio>

namespace file_storage::repository::db {
namespace {

std::string Quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // Doubling the quote keeps the literal closed in the right place: O'Brien becomes 'O''Brien'.
    if (c == '\'') {
      out += '\'';
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string ExplainSQL(std::string_view sql, const tools::db::Params& params) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size();) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      std::size_t end = i + 1;
      std::size_t index = 0;
      // All digits are read before the lookup, so $12 means parameter 12, not $1 followed by 2.
      while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
        index = index * 10 + static_cast<std::size_t>(sql[end] - '0');
        ++end;
      }
      if (index >= 1 && index <= params.size()) {
        const tools::db::Param& p = params[index - 1];
        out += p.IsNull() ? "NULL" : Quote(p.Text());
        i = end;
        continue;
      }
    }
    // Also reached by $0 and by numbers past the last parameter: the '$' is copied here and its
    // digits follow in later rounds.
    out += sql[i++];
  }
  return out;
}

std::string FailedStatementLine(const tools::db::StatementTrace& trace) {
  const double ms = std::chrono::duration<double, std::milli>(trace.elapsed).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", ms);
  const std::string caller =
      std::string(trace.where.file_name()) + ":" + std::to_string(trace.where.line());
  return "\33[31;1m" + caller + " \33[35;1m" + (trace.error ? trace.error->Text() : "") +
         "\n\33[0m\33[33m[" + elapsed + "ms] \33[34;1m[rows:" + std::to_string(trace.rows) +
         "]\33[0m " + ExplainSQL(trace.sql, trace.params);
}

tools::db::StatementLogger NewStatementLogger(tools::logging::SystemLogger logger) {
  return [logger = std::move(logger)](const tools::db::StatementTrace& trace) {
    // Tested first so that quiet statements never pay for formatting.
    if (trace.error == nullptr || !logger.Enabled(tools::logging::Level::kError)) {
      return;
    }
    logger.LogWithCtx(tools::logging::Level::kError, trace.ctx, FailedStatementLine(trace));
  };
}

}  // namespace file_storage::repository::db
