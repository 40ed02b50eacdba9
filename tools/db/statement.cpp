#include "tools/db/statement.hpp"

#include <mutex>
#include <pqxx/connection_base>
#include <pqxx/except>
#include <pqxx/prepared_statement>
#include <string>
#include <vector>

#include "tools/db/executor.hpp"
#include "tools/db/pool.hpp"

namespace tools::db {
namespace {

// libpq reports "ERROR:  text\nLINE 1: ...\n"; the first line without the severity is what
// a log line or an error chain needs.
std::string PrimaryMessage(std::string_view what) {
  std::string_view line = what.substr(0, what.find('\n'));
  for (std::string_view severity : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (line.starts_with(severity)) {
      line.remove_prefix(severity.size());
      break;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

// A text parameter travels as a C string: a NUL byte would cut it short without a word.
std::optional<Error> CheckParams(const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].Text().find('\0') != std::string::npos) {
      return Error("tools db statement parameter $" + std::to_string(i + 1) +
                   " contains a NUL byte, which PostgreSQL text cannot hold");
    }
  }
  return std::nullopt;
}

// Asks the server to cancel the statement running on `conn` when ctx ends before it finishes, so
// that a lock wait or a long query does not outlive its request.
class CancelOnDone {
 public:
  CancelOnDone(const Context& ctx, pqxx::connection_base& conn)
      : state_(std::make_shared<State>(&conn)) {
    callback_ = ctx.OnDone([state = state_] {
      std::lock_guard guard(state->mu);
      if (state->conn == nullptr) {
        return;
      }
      try {
        state->conn->cancel_query();
      } catch (const std::exception&) {
        // The statement then runs to its end; the caller still sees the context's error.
      }
    });
  }
  // The callback may already be running in the cancelling task: after this no cancellation
  // reaches the connection, which may then serve another statement.
  ~CancelOnDone() {
    std::lock_guard guard(state_->mu);
    state_->conn = nullptr;
  }

 private:
  struct State {
    explicit State(pqxx::connection_base* c) : conn(c) {}
    std::mutex mu;
    pqxx::connection_base* conn;
  };
  std::shared_ptr<State> state_;
  Context::Callback callback_;
};

}  // namespace

Error ErrorFromException(const std::exception& e, bool& broken) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
      dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr) {
    broken = true;
    return Error("tools db connection lost: " + PrimaryMessage(e.what()));
  }
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string code = sql->sqlstate();
    std::string text = PrimaryMessage(e.what());
    if (!code.empty()) {
      text += " (SQLSTATE " + code + ")";
    }
    return Error(std::move(text), std::make_shared<SqlStateDetail>(std::move(code)));
  }
  return Error(PrimaryMessage(e.what()));
}

const std::string* PreparedStatements::NameOf(pqxx::connection_base& conn, std::string_view sql) {
  if (auto found = names_.find(sql); found != names_.end()) {
    return &found->second;
  }
  if (names_.size() >= kMaxPerConnection) {
    return nullptr;
  }
  std::string name = "tools_db_" + std::to_string(names_.size() + 1);
  conn.prepare(name, std::string(sql));
  return &names_.emplace(std::string(sql), std::move(name)).first->second;
}

StatementOutcome RunStatement(const DB& pool, pqxx::transaction_base& tx,
                              PreparedStatements* prepared, const Context& ctx,
                              std::string_view sql, const Params& params,
                              std::source_location where) {
  const auto start = std::chrono::steady_clock::now();
  StatementOutcome outcome{Error("tools db statement not run"), false};
  if (auto ended = ctx.Err()) {
    outcome.result = *ended;
  } else if (auto bad = CheckParams(params)) {
    outcome.result = *bad;
  } else {
    try {
      CancelOnDone cancel(ctx, tx.conn());
      if (params.empty()) {
        outcome.result = tx.exec(std::string(sql));
      } else {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Param& p : params) {
          values.push_back(p.IsNull() ? nullptr : p.Text().c_str());
        }
        auto dynamic = pqxx::prepare::make_dynamic_params(values);
        const std::string* name = prepared != nullptr ? prepared->NameOf(tx.conn(), sql) : nullptr;
        outcome.result = name != nullptr ? tx.exec_prepared(*name, dynamic)
                                         : tx.exec_params(std::string(sql), dynamic);
      }
    } catch (const std::exception& e) {
      outcome.result = ErrorFromException(e, outcome.broken_connection);
      if (auto ended = ctx.Err()) {
        outcome.result = Wrap(*ended, "tools db statement canceled");
      }
    }
  }
  std::int64_t rows = 0;
  if (outcome.result.ok()) {
    const pqxx::result& r = *outcome.result;
    rows = r.columns() > 0 ? static_cast<std::int64_t>(r.size()) : r.affected_rows();
  }
  pool.Trace(StatementTrace{ctx, where, sql, params,
                            outcome.result.ok() ? nullptr : &outcome.result.error(),
                            std::chrono::steady_clock::now() - start, rows});
  return outcome;
}

}  // namespace tools::db
