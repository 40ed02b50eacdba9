/*
 * Carries a transaction's statements and its end over one leased connection. DoExec, Commit and
 * Rollback each hold mu_ for the whole call, so they run one at a time, and each checks finished_
 * before touching lease_, which is empty once Finish returns. The destructor rolls back whatever
 * is still open.
 */
#include "tools/db/tx.hpp"

#include "tools/db/statement.hpp"

namespace tools::db {
namespace {

const Error& TxDone() {
  static const Error kDone("tools db transaction has already been committed or rolled back");
  return kDone;
}

}  // namespace

Tx::Tx(std::shared_ptr<DB> pool, Lease lease) : pool_(std::move(pool)), lease_(std::move(lease)) {}

Tx::~Tx() {
  (void)Rollback();
}

Result<Rows> Tx::DoExec(const Context& ctx, std::string_view sql, const Params& params,
                        std::source_location where) {
  std::lock_guard guard(mu_);
  if (finished_) {
    return TxDone();
  }
  StatementOutcome outcome =
      RunStatement(*pool_, lease_->connection(), lease_->prepare(), ctx, sql, params, where);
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
  // Set before anything is sent, so a failed COMMIT is final too: a retry gets TxDone and the
  // destructor sends no ROLLBACK.
  finished_ = true;
  // Run takes no context, so a request that has already ended cannot stop the ROLLBACK from going
  // out.
  StatementOutcome ended = lease_->connection().Run(commit ? "COMMIT" : "ROLLBACK", {}, false);
  Status status;
  if (ended.broken_connection) {
    lease_->MarkBroken();
  }
  if (!ended.result.ok()) {
    // The server rolls back the transaction of a connection it lost: nothing is left to undo.
    if (commit || !ended.broken_connection) {
      status = Wrap(ended.result.error(),
                    commit ? "tools db Commit failed" : "tools db Rollback failed");
    }
  } else if (commit && ended.result->CommandStatus() == "ROLLBACK") {
    // The server answers COMMIT so when a statement of the transaction failed.
    status = Error("tools db Commit failed: the transaction was rolled back");
  }
  // Hands the connection back; MarkBroken has to come earlier, while there is still a lease to
  // mark.
  lease_.reset();
  return status;
}

}  // namespace tools::db
