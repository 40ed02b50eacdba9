/*
 * Stores a transaction in a context under one key and keeps a per-thread flag that says a
 * transaction callback is running.
 */
#include "src/repository/db/transaction_key.hpp"

#include <string>

namespace file_storage::repository::db {
namespace {

// Spelled so that no other package picks it by accident.
const std::string kTransactionKey = "file_storage/repository/db.transaction";

thread_local bool t_in_transaction_callback = false;

}  // namespace

std::shared_ptr<tools::db::Executor> TransactionOf(const tools::Context& ctx) {
  // The type asked for must be the one WithTransaction stores, a shared_ptr to Executor, not to a
  // concrete transaction.
  const auto* tx = ctx.Value<std::shared_ptr<tools::db::Executor>>(kTransactionKey);
  return tx != nullptr ? *tx : nullptr;
}

tools::Context WithTransaction(const tools::Context& ctx, std::shared_ptr<tools::db::Executor> tx) {
  return ctx.WithValue(kTransactionKey, std::move(tx));
}

TransactionCallbackScope::TransactionCallbackScope() : outer_(t_in_transaction_callback) {
  t_in_transaction_callback = true;
}

TransactionCallbackScope::~TransactionCallbackScope() {
  // Restoring the saved value instead of false keeps the flag set for an enclosing scope on this
  // thread.
  t_in_transaction_callback = outer_;
}

bool TransactionCallbackScope::Active() {
  return t_in_transaction_callback;
}

tools::Error OutsideOpenTransaction() {
  return tools::Error(
      "repository db statement outside the open transaction: inside a transaction use the "
      "context its callback was given");
}

}  // namespace file_storage::repository::db
