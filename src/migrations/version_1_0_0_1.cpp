// Temporary objects: the flag and the time to live.
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

// Rows already in the table take the defaults, so existing files become non-temporary with a time
// to live of 0.
constexpr const char* kForward =
    "alter table file_metadata add column if not exists is_temporary bool default false;\n"
    "alter table file_metadata add column if not exists time_to_live_ns bigint default 0;\n";
// Dropping the columns discards their values: after a downgrade and a new upgrade every row is
// back at the defaults.
constexpr const char* kBackward =
    "alter table file_metadata drop column is_temporary;\n"
    "alter table file_metadata drop column time_to_live_ns;\n";

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_0_0_1() {
  return std::make_shared<const SqlMigration>(
      "version_1_0_0_1", Version{1, 0, 0, 1},
      "Add temporary, time_to_live_ns columns to file_metadata table", kForward, kBackward);
}

}  // namespace file_storage::migrations
