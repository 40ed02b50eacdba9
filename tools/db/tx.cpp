#include "tools/db/tx.hpp"

#include "tools/db/statement.hpp"

namespace tools::db {
namespace {

const Error& TxDone() {
  static const Error kDone("tools db transaction has already been committed or rolled back");
  return kDone;
}

}  // namespace

Tx::Tx(std::shared_ptr<DB> pool, Lease lease, std::unique_ptr<pqxx::work> work)
    : pool_(std::move(pool)), lease_(std::move(lease)), work_(std::move(work)) {}

Tx::~Tx() {
  (void)Rollback();
}

Result<pqxx::result> Tx::DoExec(const Context& ctx, std::string_view sql, const Params& params,
                                std::source_location where) {
  std::lock_guard guard(mu_);
  if (finished_) {
    return TxDone();
  }
  StatementOutcome outcome =
      RunStatement(*pool_, *work_, lease_->prepared(), ctx, sql, params, where);
  if (outcome.broken_connection) {
    lease_->MarkBroken();
  }
  return std::move(outcome.result);
}

Status Tx::Commit() {
  std::lock_guard guard(mu_);
  if (finished_) {
    return TxDone();
  }
  return Finish(true);
}

Status Tx::Rollback() {
  std::lock_guard guard(mu_);
  if (finished_) {
    return Ok();
  }
  return Finish(false);
}

Status Tx::Finish(bool commit) {
  finished_ = true;
  Status status;
  try {
    if (commit) {
      work_->commit();
    } else {
      work_->abort();
    }
  } catch (const std::exception& e) {
    bool broken = false;
    status = Wrap(ErrorFromException(e, broken),
                  commit ? "tools db Commit failed" : "tools db Rollback failed");
    if (broken) {
      lease_->MarkBroken();
    }
  }
  // The transaction object must be gone before its connection returns to the pool.
  work_.reset();
  lease_.reset();
  return status;
}

}  // namespace tools::db
