// Where a context keeps its open transaction. Private to the injector and the extractor.
#pragma once

#include <memory>

#include "tools/core/context.hpp"
#include "tools/db/executor.hpp"

namespace file_storage::repository::db {

// The transaction ctx carries, or null.
std::shared_ptr<tools::db::Executor> TransactionOf(const tools::Context& ctx);
tools::Context WithTransaction(const tools::Context& ctx, std::shared_ptr<tools::db::Executor> tx);

}  // namespace file_storage::repository::db
