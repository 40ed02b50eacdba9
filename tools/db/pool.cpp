#include "tools/db/pool.hpp"

#include <poll.h>

#include <pqxx/nontransaction>
#include <vector>

#include "tools/db/statement.hpp"
#include "tools/db/tx.hpp"

namespace tools::db {
namespace {

// Every pooled connection talks UTC and ISO dates, so timestamps read back without guessing,
// and sends UTF-8, so the server rejects malformed text instead of storing it.
constexpr const char* kSessionSetup =
    "SET TIME ZONE 'UTC'; SET datestyle TO 'ISO, YMD'; SET client_encoding TO 'UTF8'";

// An idle connection has nothing to say. When its socket is readable the server has closed it
// (restart, administrator) or sent a termination notice: either way it is of no further use.
bool IdleConnectionAlive(const pqxx::connection& conn) {
  if (!conn.is_open()) {
    return false;
  }
  pollfd fd{conn.sock(), POLLIN, 0};
  if (fd.fd < 0) {
    return false;
  }
  return ::poll(&fd, 1, 0) == 0;
}

}  // namespace

Lease::Lease(std::shared_ptr<DB> pool, std::unique_ptr<Connection> conn,
             std::chrono::steady_clock::time_point opened, bool prepare)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened), prepare_(prepare) {}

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
  db->open_ = 1;
  db->Release(std::move(*first), std::chrono::steady_clock::now(), false);
  return db;
}

Result<std::unique_ptr<Connection>> DB::Connect() const {
  try {
    auto conn = std::make_unique<Connection>(dsn_);
    pqxx::nontransaction setup(conn->pq);
    setup.exec(kSessionSetup);
    return conn;
  } catch (const std::exception& e) {
    bool broken = false;
    return ErrorFromException(e, broken);
  }
}

bool DB::Expired(std::chrono::steady_clock::time_point opened) const {
  return settings_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - opened >= settings_.max_lifetime;
}

Result<Lease> DB::Acquire(const Context& ctx) {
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
      Idle candidate = std::move(idle_.back());
      idle_.pop_back();
      const bool prepare = settings_.prepare_statements;
      const bool expired = Expired(candidate.opened);
      // The check asks the kernel: other callers need not wait for it.
      lock.unlock();
      if (!expired && IdleConnectionAlive(candidate.conn->pq)) {
        return Lease(shared_from_this(), std::move(candidate.conn), candidate.opened, prepare);
      }
      discarded.push_back(std::move(candidate.conn));
      lock.lock();
      --open_;
    }
    if (settings_.max_open_connections <= 0 || open_ < settings_.max_open_connections) {
      ++open_;
      const bool prepare = settings_.prepare_statements;
      lock.unlock();
      discarded.clear();
      auto conn = Connect();
      if (!conn.ok()) {
        lock.lock();
        --open_;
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
      wake = ctx.OnDone([this] {
        std::lock_guard guard(mu_);
        freed_.notify_all();
      });
      lock.lock();
      continue;
    }
    freed_.wait(lock);
  }
}

void DB::Release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point opened,
                 bool broken) {
  std::unique_lock lock(mu_);
  const int max_idle =
      std::min(settings_.max_idle_connections, settings_.max_open_connections > 0
                                                   ? settings_.max_open_connections
                                                   : settings_.max_idle_connections);
  const bool keep = !closed_ && !broken && !Expired(opened) && conn->pq.is_open() &&
                    static_cast<int>(idle_.size()) < max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), opened});
  } else {
    --open_;
  }
  freed_.notify_one();
  lock.unlock();
  conn.reset();  // closing talks to the server: never under the lock
}

Result<std::shared_ptr<Tx>> DB::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) {
    return Wrap(lease.error(), "tools db Begin failed");
  }
  // pqxx sends BEGIN when the transaction object is made.
  std::unique_ptr<pqxx::work> work;
  try {
    work = std::make_unique<pqxx::work>(lease->connection());
  } catch (const std::exception& e) {
    bool broken = false;
    Error failed = Wrap(ErrorFromException(e, broken), "tools db Begin failed");
    if (broken) {
      lease->MarkBroken();
    }
    return failed;
  }
  return std::shared_ptr<Tx>(new Tx(shared_from_this(), std::move(*lease), std::move(work)));
}

Result<pqxx::result> DB::DoExec(const Context& ctx, std::string_view sql, const Params& params,
                                std::source_location where) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) {
    return lease.error();
  }
  std::optional<StatementOutcome> outcome;
  try {
    pqxx::nontransaction autocommit(lease->connection());
    outcome.emplace(RunStatement(*this, autocommit, lease->prepared(), ctx, sql, params, where));
  } catch (const std::exception& e) {
    outcome.emplace(StatementOutcome{Error(""), false});
    outcome->result = ErrorFromException(e, outcome->broken_connection);
  }
  if (outcome->broken_connection) {
    lease->MarkBroken();
  }
  return std::move(outcome->result);
}

void DB::SetStatementLogger(StatementLogger logger) {
  auto kept = std::make_unique<const StatementLogger>(std::move(logger));
  std::lock_guard guard(mu_);
  logger_.store(kept.get(), std::memory_order_release);
  loggers_.push_back(std::move(kept));
}

void DB::Trace(const StatementTrace& trace) const {
  const StatementLogger* logger = logger_.load(std::memory_order_acquire);
  if (logger != nullptr && *logger) {
    (*logger)(trace);
  }
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard guard(mu_);
  settings_.max_open_connections = n;
  freed_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::lock_guard guard(mu_);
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
  return PoolStats{open_, idle, open_ - idle, wait_count_};
}

void DB::Close() {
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
