#include "src/repository/db/extractor.hpp"

#include "src/repository/db/transaction_key.hpp"

namespace file_storage::repository::db {
namespace {

// Handed out for a context that lacks the transaction its thread is running a callback of:
// every statement, and the pool itself, fail instead of running beside the transaction.
class RefusingExecutor final : public tools::db::Executor {
 public:
  tools::Result<std::shared_ptr<tools::db::DB>> Pool() override { return OutsideOpenTransaction(); }

 protected:
  tools::Result<tools::db::Rows> DoExec(const tools::Context&, std::string_view,
                                        const tools::db::Params&, std::source_location) override {
    return OutsideOpenTransaction();
  }
};

}  // namespace

Extractor::Extractor(std::shared_ptr<tools::db::DB> db) : db_(std::move(db)) {}

std::shared_ptr<tools::db::Executor> Extractor::ExtractDB(const tools::Context& ctx) const {
  if (auto tx = TransactionOf(ctx)) {
    return tx;
  }
  if (TransactionCallbackScope::Active()) {
    static const auto refusing = std::make_shared<RefusingExecutor>();
    return refusing;
  }
  return db_;
}

std::unique_ptr<Extractor> NewDBExtractor(std::shared_ptr<tools::db::DB> db) {
  return std::make_unique<Extractor>(std::move(db));
}

}  // namespace file_storage::repository::db
