// One schema migration: a version, a description, forward SQL and (unless it is a baseline)
// backward SQL, each run as one execution on the handle it is given.
#pragma once

#include <string>
#include <string_view>

#include "src/migrations/version.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/db/executor.hpp"

namespace file_storage::migrations {

class Migration {
 public:
  virtual ~Migration() = default;
  virtual Version GetVersion() const = 0;
  virtual std::string Description() const = 0;
  virtual tools::Status Migrate(const tools::Context& ctx, tools::db::Executor& db) const = 0;
};

class VersionedMigration : public Migration {
 public:
  virtual tools::Status Downgrade(const tools::Context& ctx, tools::db::Executor& db) const = 0;
};

// A migration made of fixed SQL texts. An empty backward text makes the downgrade a step that
// does nothing and succeeds.
class SqlMigration final : public VersionedMigration {
 public:
  // `package` names the migration in its error texts ("version_1_0_0_1 migration ...").
  SqlMigration(std::string package, Version version, std::string description,
               std::string forward_sql, std::string backward_sql)
      : package_(std::move(package)),
        version_(version),
        description_(std::move(description)),
        forward_sql_(std::move(forward_sql)),
        backward_sql_(std::move(backward_sql)) {}

  Version GetVersion() const override { return version_; }
  std::string Description() const override { return description_; }
  const std::string& ForwardSQL() const { return forward_sql_; }
  const std::string& BackwardSQL() const { return backward_sql_; }

  tools::Status Migrate(const tools::Context& ctx, tools::db::Executor& db) const override;
  tools::Status Downgrade(const tools::Context& ctx, tools::db::Executor& db) const override;

 private:
  std::string package_;
  Version version_;
  std::string description_;
  std::string forward_sql_;
  std::string backward_sql_;
};

}  // namespace file_storage::migrations
