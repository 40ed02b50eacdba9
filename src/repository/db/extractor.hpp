// Gives repositories the database handle to use for a context: the caller's transaction when
// the context carries one, else the process's pool.
#pragma once

#include <memory>

#include "tools/core/context.hpp"
#include "tools/db/executor.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::repository::db {

class Extractor {
 public:
  explicit Extractor(std::shared_ptr<tools::db::DB> db);

  std::shared_ptr<tools::db::Executor> ExtractDB(const tools::Context& ctx) const;

 private:
  std::shared_ptr<tools::db::DB> db_;
};

std::unique_ptr<Extractor> NewDBExtractor(std::shared_ptr<tools::db::DB> db);

}  // namespace file_storage::repository::db
