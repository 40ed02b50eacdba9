// Service-wide flags (the storage mode).
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

constexpr const char* kForward =
    "create table if not exists service_metadata\n"
    "(\n"
    "    type      text primary key\n"
    ");";

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_18_0() {
  // The table stays on downgrade, so the storage mode flag is not lost.
  return std::make_shared<const SqlMigration>("version_1_18_0", Version{1, 18, 0, 0},
                                              "add service_metadata table", kForward, "");
}

}  // namespace file_storage::migrations
