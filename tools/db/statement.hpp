// Runs statements on a libpq connection of our own, waiting for its socket through
// tools::WaitReady (so a fiber on an event loop suspends instead of blocking its thread), and turns
// every failure into an Error. Shared by the pool (autocommit) and by transactions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/params.hpp"
#include "tools/db/rows.hpp"

struct pg_conn;
struct pg_cancel;

namespace tools::db {

class DB;

struct StatementOutcome {
  Result<Rows> result;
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

  // The name sql is prepared under, or null when it is not prepared yet.
  const std::string* Find(std::string_view sql) const;
  // The name to prepare sql under, or empty when the connection holds the most it may (the
  // statement then runs unprepared).
  std::string NextName() const;
  // Records that sql was prepared under name.
  const std::string& Add(std::string_view sql, std::string name);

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

// An open libpq connection in non-blocking mode and what has been prepared on it.
class Connection {
 public:
  // Connects (blocking) and sets the session up; the error of a failed attempt reads
  // "tools db connection lost: <libpq's message>".
  static Result<std::unique_ptr<Connection>> Open(const std::string& dsn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the connection may serve another statement: open, and outside any transaction.
  bool Reusable() const;
  // The socket, to check an idle connection without talking to the server.
  int Socket() const;

  // Runs sql without a statement log line or cancellation: a text without parameters may hold
  // several statements; the result is the last one's, or the first error.
  StatementOutcome Run(std::string_view sql, const Params& params, bool prepare);
  // Asks the server to cancel the statement running on this connection; any thread may call it.
  void Cancel();

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // Waits until the statement sent last has its every result; the last one, or the first error.
  StatementOutcome Collect();
  // Prepares sql under a new name, or returns null when the connection holds the most it may.
  Result<const std::string*> Prepare(std::string_view sql);
  Error Lost() const;

  pg_conn* conn_;
  pg_cancel* cancel_ = nullptr;
  PreparedStatements prepared_;
};

// Runs sql with its parameters, ending it when ctx ends, and logs it through the pool; a statement
// with parameters runs prepared when `prepare` is set.
StatementOutcome RunStatement(const DB& pool, Connection& conn, bool prepare, const Context& ctx,
                              std::string_view sql, const Params& params,
                              std::source_location where);

}  // namespace tools::db
