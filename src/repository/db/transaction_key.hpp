// Where a context keeps its open transaction, and which transaction the calling thread is inside
// of. Private to the injector and the extractor.
#pragma once

#include <memory>

#include "tools/core/context.hpp"
#include "tools/db/executor.hpp"

namespace file_storage::repository::db {

// The transaction ctx carries, or null.
std::shared_ptr<tools::db::Executor> TransactionOf(const tools::Context& ctx);
tools::Context WithTransaction(const tools::Context& ctx, std::shared_ptr<tools::db::Executor> tx);

// Marks the calling thread as running the callback of a transaction for as long as it lives.
// Inside that callback a statement or a new transaction on a context without the transaction
// is a mistake (the context the callback closed over instead of the one it was handed): it
// would run beside the transaction, unseen by it and free to deadlock against it.
class TransactionCallbackScope {
 public:
  TransactionCallbackScope();
  ~TransactionCallbackScope();
  TransactionCallbackScope(const TransactionCallbackScope&) = delete;
  TransactionCallbackScope& operator=(const TransactionCallbackScope&) = delete;

  // Whether the calling thread is inside a transaction's callback.
  static bool Active();

 private:
  bool outer_;
};

// The error of a statement or transaction that a context without the open transaction asked for.
tools::Error OutsideOpenTransaction();

}  // namespace file_storage::repository::db
