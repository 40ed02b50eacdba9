// Deleting a bucket row deletes its file rows instead of orphaning them.
#include "src/migrations/migrations.hpp"

#include <string>

namespace file_storage::migrations {
namespace {

// Drops the constraint before adding it again, since the name must be free. on_delete goes into
// the SQL unquoted, so pass only a fixed action: "cascade" ends the statement with "on delete
// cascade;".
std::string ReplaceForeignKey(const char* on_delete) {
  return std::string(
             "alter table file_metadata\n"
             "    drop constraint fk_bucket_name;\n"
             "\n"
             "alter table file_metadata\n"
             "    add constraint fk_bucket_name foreign key (bucket_name)\n"
             "        references bucket_metadata\n"
             "        on delete ") +
         on_delete + ";\n";
}

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_0_0_2() {
  // Going backward restores the baseline's "set null" rule, but file rows already deleted by a
  // cascade do not come back.
  return std::make_shared<const SqlMigration>(
      "version_1_0_0_2", Version{1, 0, 0, 2}, "Add on delete cascade for bucket_name foreign key",
      ReplaceForeignKey("cascade"), ReplaceForeignKey("set null"));
}

}  // namespace file_storage::migrations
