#include "tools/db/statement.hpp"

#include <libpq-fe.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/ready_wait.hpp"
#include "tools/db/executor.hpp"
#include "tools/db/pool.hpp"

namespace tools::db {
namespace {

// Every pooled connection talks UTC and ISO dates, so timestamps read back without guessing,
// and sends UTF-8, so the server rejects malformed text instead of storing it.
constexpr const char* kSessionSetup =
    "SET TIME ZONE 'UTC'; SET datestyle TO 'ISO, YMD'; SET client_encoding TO 'UTF8'";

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

Error LostConnection(std::string_view message) {
  return Error("tools db connection lost: " + PrimaryMessage(message));
}

// The error the server (or libpq) reported for one statement.
Error StatementError(const PGresult* result) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string code = sqlstate != nullptr ? sqlstate : "";
  std::string text = PrimaryMessage(PQresultErrorMessage(result));
  if (!code.empty()) {
    text += " (SQLSTATE " + code + ")";
  }
  return Error(std::move(text), std::make_shared<SqlStateDetail>(std::move(code)));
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
  CancelOnDone(const Context& ctx, Connection& conn) : state_(std::make_shared<State>(&conn)) {
    callback_ = ctx.OnDone([state = state_] {
      std::lock_guard guard(state->mu);
      if (state->conn != nullptr) {
        state->conn->Cancel();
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
    explicit State(Connection* c) : conn(c) {}
    std::mutex mu;
    Connection* conn;
  };
  std::shared_ptr<State> state_;
  Context::Callback callback_;
};

}  // namespace

const std::string* PreparedStatements::Find(std::string_view sql) const {
  auto found = names_.find(sql);
  return found != names_.end() ? &found->second : nullptr;
}

std::string PreparedStatements::NextName() const {
  if (names_.size() >= kMaxPerConnection) {
    return {};
  }
  return "tools_db_" + std::to_string(names_.size() + 1);
}

const std::string& PreparedStatements::Add(std::string_view sql, std::string name) {
  return names_.emplace(std::string(sql), std::move(name)).first->second;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& dsn) {
  std::unique_ptr<Connection> conn(new Connection(PQconnectdb(dsn.c_str())));
  if (conn->conn_ == nullptr) {
    return LostConnection("out of memory");
  }
  if (PQstatus(conn->conn_) != CONNECTION_OK) {
    return LostConnection(PQerrorMessage(conn->conn_));
  }
  // Notices (a table that already exists, a transaction that is not open) are not errors, and
  // libpq would print them on standard error.
  PQsetNoticeProcessor(
      conn->conn_, [](void*, const char*) {}, nullptr);
  // Every wait for the socket is ours, so that it goes through the thread's waiter.
  if (PQsetnonblocking(conn->conn_, 1) != 0) {
    return LostConnection(PQerrorMessage(conn->conn_));
  }
  conn->cancel_ = PQgetCancel(conn->conn_);
  if (auto setup = conn->Run(kSessionSetup, {}, false); !setup.result.ok()) {
    return setup.result.error();
  }
  return conn;
}

Connection::~Connection() {
  if (cancel_ != nullptr) {
    PQfreeCancel(cancel_);
  }
  PQfinish(conn_);
}

bool Connection::Reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int Connection::Socket() const {
  return PQsocket(conn_);
}

void Connection::Cancel() {
  // When the request cannot reach the server the statement runs to its end; the caller still
  // sees the context's error.
  char error[256];
  if (cancel_ != nullptr) {
    PQcancel(cancel_, error, sizeof error);
  }
}

StatementOutcome Connection::Run(std::string_view sql, const Params& params, bool prepare) {
  const std::string* name = nullptr;
  if (prepare && !params.empty()) {
    name = prepared_.Find(sql);
    if (std::string next = name == nullptr ? prepared_.NextName() : ""; !next.empty()) {
      if (PQsendPrepare(conn_, next.c_str(), std::string(sql).c_str(), 0, nullptr) == 0) {
        return {LostConnection(PQerrorMessage(conn_)), true};
      }
      // A statement the server refuses is not recorded, so that it fails the same way each time.
      if (StatementOutcome made = Collect(); !made.result.ok()) {
        return made;
      }
      name = &prepared_.Add(sql, std::move(next));
    }
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    values.push_back(p.IsNull() ? nullptr : p.Text().c_str());
  }
  const int count = static_cast<int>(values.size());
  int sent = 0;
  if (name != nullptr) {
    sent = PQsendQueryPrepared(conn_, name->c_str(), count, values.data(), nullptr, nullptr, 0);
  } else if (params.empty()) {
    sent = PQsendQuery(conn_, std::string(sql).c_str());
  } else {
    sent = PQsendQueryParams(conn_, std::string(sql).c_str(), count, nullptr, values.data(),
                             nullptr, nullptr, 0);
  }
  if (sent == 0) {
    return {LostConnection(PQerrorMessage(conn_)), true};
  }
  return Collect();
}

StatementOutcome Connection::Collect() {
  int flushed = 0;
  while ((flushed = PQflush(conn_)) == 1) {
    if (Status waited = WaitReady(PQsocket(conn_), Readiness::kWrite); !waited.ok()) {
      return {LostConnection(waited.error().Text()), true};
    }
  }
  if (flushed < 0) {
    return {LostConnection(PQerrorMessage(conn_)), true};
  }
  ResultHandle last;
  ResultHandle failed;
  while (true) {
    while (PQisBusy(conn_) != 0) {
      if (Status waited = WaitReady(PQsocket(conn_), Readiness::kRead); !waited.ok()) {
        return {LostConnection(waited.error().Text()), true};
      }
      if (PQconsumeInput(conn_) == 0) {
        return {LostConnection(PQerrorMessage(conn_)), true};
      }
    }
    ResultHandle result(PQgetResult(conn_));
    if (result == nullptr) {
      break;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        last = std::move(result);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        // The server runs nothing after the first error of a text; the first one is the cause.
        if (failed == nullptr) {
          failed = std::move(result);
        }
        break;
      default:
        // COPY and the other streaming modes would leave the connection waiting for data.
        return {Error(std::string("tools db unsupported result ") +
                      PQresStatus(PQresultStatus(result.get()))),
                true};
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    return {LostConnection(failed != nullptr ? PQresultErrorMessage(failed.get())
                                             : PQerrorMessage(conn_)),
            true};
  }
  if (failed != nullptr) {
    return {StatementError(failed.get()), false};
  }
  return {Rows(std::move(last)), false};
}

StatementOutcome RunStatement(const DB& pool, Connection& conn, bool prepare, const Context& ctx,
                              std::string_view sql, const Params& params,
                              std::source_location where) {
  const auto start = std::chrono::steady_clock::now();
  StatementOutcome outcome{Error("tools db statement not run"), false};
  if (auto ended = ctx.Err()) {
    outcome.result = *ended;
  } else if (auto bad = CheckParams(params)) {
    outcome.result = *bad;
  } else {
    {
      CancelOnDone cancel(ctx, conn);
      outcome = conn.Run(sql, params, prepare);
    }
    if (auto ended = ctx.Err(); ended && !outcome.result.ok()) {
      outcome.result = Wrap(*ended, "tools db statement canceled");
    }
  }
  const std::int64_t rows = outcome.result.ok() ? outcome.result->Count() : 0;
  pool.Trace(StatementTrace{ctx, where, sql, params,
                            outcome.result.ok() ? nullptr : &outcome.result.error(),
                            std::chrono::steady_clock::now() - start, rows});
  return outcome;
}

}  // namespace tools::db
