// The PostgreSQL connection pool: bounded open and idle connections, waits that end with the
// caller's context, broken connections discarded and replaced on the next demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/executor.hpp"
#include "tools/db/statement.hpp"

namespace tools::db {

class Tx;

struct PoolSettings {
  int max_open_connections = 100;            // <= 0: no limit
  int max_idle_connections = 100;            // < 0: none kept
  std::chrono::nanoseconds max_lifetime{0};  // 0: connections are kept forever
  bool prepare_statements = false;           // statements with parameters run prepared
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  std::uint64_t wait_count = 0;  // acquisitions that had to wait for a free connection
};

class DB;

// One connection taken from the pool; goes back (or is closed, when broken or surplus) on
// destruction.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease();

  Connection& connection() { return *conn_; }
  // Whether statements with parameters run prepared on this connection.
  bool prepare() const { return prepare_; }
  // The connection failed at the transport level: close it instead of reusing it.
  void MarkBroken() { broken_ = true; }

 private:
  friend class DB;
  Lease(std::shared_ptr<DB> pool, std::unique_ptr<Connection> conn,
        std::chrono::steady_clock::time_point opened, bool prepare);
  std::shared_ptr<DB> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point opened_;
  bool prepare_;
  bool broken_ = false;
};

class DB final : public Executor, public std::enable_shared_from_this<DB> {
 public:
  // Opens the first connection to check the DSN; it stays in the pool as an idle connection.
  static Result<std::shared_ptr<DB>> Open(std::string dsn, PoolSettings settings);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<std::shared_ptr<DB>> Pool() override { return shared_from_this(); }

  // A connection of its own, waiting for a free one while the pool is at its limit. Fails with
  // "tools db Acquire wait failed" wrapping the context's error when ctx ends first.
  Result<Lease> Acquire(const Context& ctx);

  // Begins a transaction on a connection of its own; fails at once with "tools db Begin failed"
  // when no connection can be had or the server refuses to begin.
  Result<std::shared_ptr<Tx>> Begin(const Context& ctx);

  void SetStatementLogger(StatementLogger logger);
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Whether statements with parameters run prepared from now on.
  void SetPrepareStatements(bool prepare);

  PoolStats Stats() const;
  // Closes idle connections and refuses new acquisitions; leased connections close on return.
  void Close();

  // Runs the statement logger, if any, for one statement.
  void Trace(const StatementTrace& trace) const;

 protected:
  Result<Rows> DoExec(const Context& ctx, std::string_view sql, const Params& params,
                      std::source_location where) override;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point opened;
  };
  DB(std::string dsn, PoolSettings settings);
  // Opens a connection; it may block for long, so the caller first leaves any event loop.
  Result<std::unique_ptr<Connection>> Connect() const;
  void Release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point opened,
               bool broken);
  bool Expired(std::chrono::steady_clock::time_point opened) const;

  const std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  PoolSettings settings_;
  std::deque<Idle> idle_;
  int open_ = 0;
  std::uint64_t wait_count_ = 0;
  bool closed_ = false;
  // Read by every statement, so without a lock or a shared reference count. Loggers it pointed
  // to before stay with the pool (they are set once or twice in its life), so a statement that
  // read the pointer just before a replacement still has its logger.
  std::atomic<const StatementLogger*> logger_ = nullptr;
  std::vector<std::unique_ptr<const StatementLogger>> loggers_;  // under mu_
};

// Opens the pool with the DSN and its limits (max_lifetime 0: no limit).
Result<std::shared_ptr<DB>> ConnectDB(const std::string& dsn, int max_open_connections,
                                      int max_idle_connections,
                                      std::chrono::nanoseconds max_lifetime);

}  // namespace tools::db
