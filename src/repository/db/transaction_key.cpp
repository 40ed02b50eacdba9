#include "src/repository/db/transaction_key.hpp"

#include <string>

namespace file_storage::repository::db {
namespace {

// Spelled so that no other package picks it by accident.
const std::string kTransactionKey = "file_storage/repository/db.transaction";

}  // namespace

std::shared_ptr<tools::db::Executor> TransactionOf(const tools::Context& ctx) {
  const auto* tx = ctx.Value<std::shared_ptr<tools::db::Executor>>(kTransactionKey);
  return tx != nullptr ? *tx : nullptr;
}

tools::Context WithTransaction(const tools::Context& ctx, std::shared_ptr<tools::db::Executor> tx) {
  return ctx.WithValue(kTransactionKey, std::move(tx));
}

}  // namespace file_storage::repository::db
