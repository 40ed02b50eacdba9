// The baseline: buckets, files, the bucket index and the view that counts files per bucket.
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

// The order matters: file_metadata references bucket_metadata, and the view reads both tables. "if
// not exists" and "or replace" let the script run where these objects already exist, but a table
// that is already there keeps its columns as they are. The left join keeps buckets without files
// in the view: their relative_path is null, which count skips, so len is 0. created_by_user may
// stay out of the group by because name is the primary key and determines it.
constexpr const char* kForward =
    "create table if not exists bucket_metadata\n"
    "(\n"
    "    name            text primary key,\n"
    "    create_date     timestamp with time zone,\n"
    "    created_by_user boolean\n"
    ");\n"
    "\n"
    "create table if not exists file_metadata\n"
    "(\n"
    "    relative_path text primary key,\n"
    "    create_date   timestamp with time zone,\n"
    "    name          text,\n"
    "    original_name text,\n"
    "    bucket_name   text\n"
    "        constraint fk_bucket_name\n"
    "            references bucket_metadata\n"
    "            on delete set null,\n"
    "    is_directory  boolean\n"
    ");\n"
    "\n"
    "create index if not exists fk_file_metadata_bucket_name\n"
    "    on file_metadata (bucket_name);\n"
    "\n"
    "create or replace view view_bucket_metadata\n"
    "    (name, create_date, created_by_user, len)\n"
    "as\n"
    "select b.name, b.create_date, created_by_user, count(distinct f.relative_path) as len\n"
    "from bucket_metadata b\n"
    "         left join file_metadata f on b.name = f.bucket_name\n"
    "group by b.name, b.create_date;\n";

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_0_0_0() {
  // A baseline is never undone: no backward text.
  return std::make_shared<const SqlMigration>("version_1_0_0_0", Version{1, 0, 0, 0},
                                              "initial migration", kForward, "");
}

std::vector<std::shared_ptr<const Migration>> BaselineMigrations() {
  return {Version_1_0_0_0()};
}

std::vector<std::shared_ptr<const VersionedMigration>> VersionedMigrations() {
  return {Version_1_0_0_1(), Version_1_0_0_2(), Version_1_0_0_3(), Version_1_18_0(),
          Version_1_20_2()};
}

}  // namespace file_storage::migrations
