/*
 * Hands out PostgreSQL connections within a limit and takes them back. Acquire picks an idle
 * connection, opens a new one, or sleeps on freed_ until a release, a changed limit, Close or the
 * end of the context wakes it. The Lease it returns passes the connection to Release on
 * destruction, which keeps or closes it. mu_ guards the settings, idle_ and open_; open_ counts
 * idle and leased connections and those still being opened. Connecting, polling and closing are
 * slow, so they run with mu_ released.
 */
#include "tools/db/pool.hpp"

#include <poll.h>

#include <vector>

#include "tools/core/ready_wait.hpp"
#include "tools/db/statement.hpp"
#include "tools/db/tx.hpp"

namespace tools::db {
namespace {

// An idle connection has nothing to say. When its socket is readable the server has closed it
// (restart, administrator) or sent a termination notice: either way it is of no further use.
// Asking the kernel spares a round trip to the server on every hand-out.
bool IdleConnectionAlive(const Connection& conn) {
  if (!conn.Reusable()) {
    return false;
  }
  pollfd fd{conn.Socket(), POLLIN, 0};
  if (fd.fd < 0) {
    return false;
  }
  // The zero timeout makes this return at once. Only 0, nothing to read, counts as alive; a poll
  // error discards the connection too.
  return ::poll(&fd, 1, 0) == 0;
}

}  // namespace

Lease::Lease(std::shared_ptr<DB> pool, std::unique_ptr<Connection> conn,
             std::chrono::steady_clock::time_point opened, bool prepare)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened), prepare_(prepare) {}

// A moved-from lease has null pointers, so a connection is returned once, by its last holder.
Lease::~Lease() {
  if (pool_ && conn_) {
    pool_->Release(std::move(conn_), opened_, broken_);
  }
}

DB::DB(std::string dsn, PoolSettings settings) : dsn_(std::move(dsn)), settings_(settings) {}

DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(std::string dsn, PoolSettings settings) {
  std::shared_ptr<DB> db(new DB(std::move(dsn), settings));
  auto first = db->Connect();
  if (!first.ok()) {
    return first.error();
  }
  // Release expects its connection to be counted already and takes it off again if it is not kept.
  db->open_ = 1;
  db->Release(std::move(*first), std::chrono::steady_clock::now(), false);
  return db;
}

Result<std::unique_ptr<Connection>> DB::Connect() const {
  return Connection::Open(dsn_);
}

bool DB::Expired(std::chrono::steady_clock::time_point opened) const {
  return settings_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - opened >= settings_.max_lifetime;
}

Result<Lease> DB::Acquire(const Context& ctx) {
  // Declared before the lock, so on return the lock is released first and these connections close
  // without it.
  std::vector<std::unique_ptr<Connection>> discarded;
  Context::Callback wake;
  bool waiting = false;
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) {
      return Error("tools db Acquire failed: the pool is closed");
    }
    if (auto ended = ctx.Err()) {
      return Wrap(*ended, "tools db Acquire wait failed");
    }
    while (!idle_.empty()) {
      // Release appends at the back, so the connection returned last is reused first.
      Idle candidate = std::move(idle_.back());
      idle_.pop_back();
      const bool prepare = settings_.prepare_statements;
      const bool expired = Expired(candidate.opened);
      // The check asks the kernel: other callers need not wait for it.
      lock.unlock();
      if (!expired && IdleConnectionAlive(*candidate.conn)) {
        return Lease(shared_from_this(), std::move(candidate.conn), candidate.opened, prepare);
      }
      discarded.push_back(std::move(candidate.conn));
      lock.lock();
      // The candidate stayed counted during the check; dropping it here makes room for the connect
      // below.
      --open_;
    }
    if (settings_.max_open_connections <= 0 || open_ < settings_.max_open_connections) {
      // The slot is taken before the lock is released, so concurrent callers cannot pass the
      // limit: with limit 2 and one open, the first caller makes it 2 and the second waits.
      ++open_;
      const bool prepare = settings_.prepare_statements;
      lock.unlock();
      discarded.clear();
      LeaveEventLoop();
      auto conn = Connect();
      if (!conn.ok()) {
        lock.lock();
        --open_;
        // The slot is free again, so a waiter may try its own connect.
        freed_.notify_one();
        return Wrap(conn.error(), "tools db Acquire connect failed");
      }
      return Lease(shared_from_this(), std::move(*conn), std::chrono::steady_clock::now(), prepare);
    }
    if (!waiting) {
      // The callback may run at once in this thread, so it is registered without the lock;
      // it takes the lock to notify, so no wake-up falls between the check above and the wait.
      waiting = true;
      ++wait_count_;
      lock.unlock();
      // The wait blocks its thread: a fiber first leaves its event loop (without the lock, which
      // is released on the thread that took it).
      LeaveEventLoop();
      wake = ctx.OnDone([this] {
        std::lock_guard guard(mu_);
        freed_.notify_all();
      });
      lock.lock();
      // A connection may have come back or the context ended while the lock was released, so every
      // condition is checked again before sleeping.
      continue;
    }
    freed_.wait(lock);
  }
}

void DB::Release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point opened,
                 bool broken) {
  std::unique_lock lock(mu_);
  // The idle limit never exceeds a set open limit: 100 idle with 10 open gives 10.
  const int max_idle =
      std::min(settings_.max_idle_connections, settings_.max_open_connections > 0
                                                   ? settings_.max_open_connections
                                                   : settings_.max_idle_connections);
  const bool keep = !closed_ && !broken && !Expired(opened) && conn->Reusable() &&
                    static_cast<int>(idle_.size()) < max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), opened});
  } else {
    --open_;
  }
  // Either outcome helps a waiter: an idle connection to take or a slot to open one.
  freed_.notify_one();
  lock.unlock();
  // Already null when the connection was kept, so this closes only a rejected one.
  conn.reset();  // closing talks to the server: never under the lock
}

Result<std::shared_ptr<Tx>> DB::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) {
    return Wrap(lease.error(), "tools db Begin failed");
  }
  StatementOutcome begun = lease->connection().Run("BEGIN", {}, false);
  if (!begun.result.ok()) {
    if (begun.broken_connection) {
      lease->MarkBroken();
    }
    return Wrap(begun.result.error(), "tools db Begin failed");
  }
  // The transaction takes over the lease, so its connection stays out of the pool meanwhile.
  return std::shared_ptr<Tx>(new Tx(shared_from_this(), std::move(*lease)));
}

Result<Rows> DB::DoExec(const Context& ctx, std::string_view sql, const Params& params,
                        std::source_location where) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) {
    return lease.error();
  }
  StatementOutcome outcome =
      RunStatement(*this, lease->connection(), lease->prepare(), ctx, sql, params, where);
  if (outcome.broken_connection) {
    lease->MarkBroken();
  }
  return std::move(outcome.result);
}

void DB::SetStatementLogger(StatementLogger logger) {
  auto kept = std::make_unique<const StatementLogger>(std::move(logger));
  std::lock_guard guard(mu_);
  // Moving the unique_ptr below leaves the logger at the same address, so the published pointer
  // stays valid.
  logger_.store(kept.get(), std::memory_order_release);
  loggers_.push_back(std::move(kept));
}

void DB::Trace(const StatementTrace& trace) const {
  const StatementLogger* logger = logger_.load(std::memory_order_acquire);
  // Setting an empty function turns logging off.
  if (logger != nullptr && *logger) {
    (*logger)(trace);
  }
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard guard(mu_);
  settings_.max_open_connections = n;
  // A higher limit can make room for several waiters, so all of them check again.
  freed_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::lock_guard guard(mu_);
  // Idle connections above a lowered limit are not closed here; the limit applies as connections
  // are returned.
  settings_.max_idle_connections = n;
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard guard(mu_);
  settings_.max_lifetime = d;
}

void DB::SetPrepareStatements(bool prepare) {
  std::lock_guard guard(mu_);
  settings_.prepare_statements = prepare;
}

PoolStats DB::Stats() const {
  std::lock_guard guard(mu_);
  const int idle = static_cast<int>(idle_.size());
  // The in-use figure also includes connections being opened or checked by Acquire.
  return PoolStats{open_, idle, open_ - idle, wait_count_};
}

void DB::Close() {
  // Lives outside the locked block, so the idle connections close after mu_ is released.
  std::deque<Idle> idle;
  {
    std::lock_guard guard(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    freed_.notify_all();
  }
}

Result<std::shared_ptr<DB>> ConnectDB(const std::string& dsn, int max_open_connections,
                                      int max_idle_connections,
                                      std::chrono::nanoseconds max_lifetime) {
  // The first connection is opened under the default settings; the caller's limits apply from the
  // setters on.
  auto db = DB::Open(dsn, PoolSettings{});
  if (!db.ok()) {
    return Wrap(Wrap(db.error(), "tools db_connector - connectToPostgres Open failed"),
                "tools db_connector ConnectDB connectToPostgres failed");
  }
  (*db)->SetMaxOpenConns(max_open_connections);
  (*db)->SetMaxIdleConns(max_idle_connections);
  (*db)->SetConnMaxLifetime(max_lifetime);
  return db;
}

}  // namespace tools::db
