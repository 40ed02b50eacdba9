// The usage counter; rows present when it is added count as claimed once.
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

constexpr const char* kForward =
    "alter table file_metadata add column if not exists num_usages bigint default 1;\n";

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_0_0_3() {
  // The column stays on downgrade: older builds ignore it and the counts survive a round trip.
  return std::make_shared<const SqlMigration>(
      "version_1_0_0_3", Version{1, 0, 0, 3},
      "Add file usage counter to keep file when one of many references to file deleted and avoid "
      "storing duplicates",
      kForward, "");
}

}  // namespace file_storage::migrations
