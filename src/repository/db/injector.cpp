/*
 * Opens a transaction, runs a callback with a context that carries it, then commits or rolls back
 * by the callback's status; a context that already carries one just runs the callback.
 */
#include "src/repository/db/injector.hpp"

#include "src/repository/db/transaction_key.hpp"
#include "tools/db/tx.hpp"

namespace file_storage::repository::db {

Injector::Injector(std::shared_ptr<tools::db::DB> db) : db_(std::move(db)) {}

tools::Status Injector::Transaction(const UserContext& ctx, const Operation& fn) const {
  if (TransactionOf(ctx) != nullptr) {
    return fn(ctx);
  }
  // Tested after the carried transaction, so joining still works inside a callback, and before
  // Begin, so a refused call takes no transaction.
  if (TransactionCallbackScope::Active()) {
    return OutsideOpenTransaction();
  }
  auto begun = db_->Begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  const std::shared_ptr<tools::db::Tx> tx = std::move(*begun);
  tools::Status result;
  {
    // The scope closes before Commit below, so the flag covers the callback alone.
    const UserContext inner = WithTX(ctx, tx);
    const TransactionCallbackScope in_callback;
    try {
      result = fn(inner);
    } catch (...) {
      (void)tx->Rollback();
      throw;
    }
  }
  if (!result.ok()) {
    (void)tx->Rollback();
    return result;
  }
  if (tools::Status committed = tx->Commit(); !committed.ok()) {
    (void)tx->Rollback();
    return committed;
  }
  return tools::Ok();
}

UserContext Injector::WithTX(const UserContext& ctx, std::shared_ptr<tools::db::Executor> tx) {
  return UserContext(WithTransaction(ctx, std::move(tx)), ctx);
}

std::unique_ptr<Injector> NewDBInjector(std::shared_ptr<tools::db::DB> db) {
  return std::make_unique<Injector>(std::move(db));
}

}  // namespace file_storage::repository::db
