// A database transaction on one pooled connection. It belongs to the task that began it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/executor.hpp"
#include "tools/db/pool.hpp"

namespace tools::db {

class Tx final : public Executor {
 public:
  ~Tx() override;

  Result<std::shared_ptr<DB>> Pool() override { return pool_; }

  Status Commit();
  // Rolling back a finished transaction does nothing and succeeds.
  Status Rollback();

 protected:
  Result<Rows> DoExec(const Context& ctx, std::string_view sql, const Params& params,
                      std::source_location where) override;

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> pool, Lease lease);
  // Ends the transaction (mu_ held) and hands the connection back.
  Status Finish(bool commit);

  std::mutex mu_;
  std::shared_ptr<DB> pool_;
  std::optional<Lease> lease_;
  bool finished_ = false;
};

}  // namespace tools::db
