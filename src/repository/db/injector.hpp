// Runs work inside one database transaction. A nested call joins the transaction of the outer
// one, so use cases compose without knowing whether a caller already opened one.
#pragma once

#include <functional>
#include <memory>

#include "src/repository/db/user_context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/executor.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::repository::db {

class Injector {
 public:
  using Operation = std::function<tools::Status(const UserContext&)>;

  explicit Injector(std::shared_ptr<tools::db::DB> db);
  virtual ~Injector() = default;

  // Calls fn in a transaction: the one ctx carries (fn's result is returned unchanged, nothing
  // is committed), or a new one that is committed when fn succeeds and rolled back when fn
  // fails, throws or the commit fails. The commit's error is returned as it is; a transaction
  // that cannot begin fails at once, without calling fn.
  //
  // fn is handed the transaction's context and must use only that one: while it runs, a
  // statement or a transaction asked for with a context that lacks the transaction (say the
  // ctx fn closed over) fails with "repository db statement outside the open transaction".
  virtual tools::Status Transaction(const UserContext& ctx, const Operation& fn) const;

  // A context derived from ctx that carries `tx` as its transaction.
  static UserContext WithTX(const UserContext& ctx, std::shared_ptr<tools::db::Executor> tx);

 private:
  std::shared_ptr<tools::db::DB> db_;
};

std::unique_ptr<Injector> NewDBInjector(std::shared_ptr<tools::db::DB> db);

}  // namespace file_storage::repository::db
