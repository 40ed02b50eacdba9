#include "src/repository/db/extractor.hpp"

#include "src/repository/db/transaction_key.hpp"

namespace file_storage::repository::db {

Extractor::Extractor(std::shared_ptr<tools::db::DB> db) : db_(std::move(db)) {}

std::shared_ptr<tools::db::Executor> Extractor::ExtractDB(const tools::Context& ctx) const {
  if (auto tx = TransactionOf(ctx)) {
    return tx;
  }
  return db_;
}

std::shared_ptr<Extractor> NewDBExtractor(std::shared_ptr<tools::db::DB> db) {
  return std::make_shared<Extractor>(std::move(db));
}

}  // namespace file_storage::repository::db
