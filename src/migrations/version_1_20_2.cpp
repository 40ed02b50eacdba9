// Per-bucket file counts kept by triggers, so that choosing the emptiest bucket for an upload
// reads a few rows per bucket instead of counting every file row.
//
// Each connection keeps its own count row per bucket it changed, keyed by the server process and
// its start time: an upload's transaction may hold its row lock for the whole file write, and
// concurrent uploads into the same bucket must not wait for each other. A bucket's count is the
// sum of its rows. When a connection makes its first row for a bucket, it folds in the rows of
// processes that are gone (nobody can hold those), so the rows per bucket stay bounded by the
// live connections. A process number the system reused keeps the old row alive until that
// process ends too, but the new connection never touches it: its start time differs.
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

// The lock keeps writers out from the creation of the triggers until the counts are filled in
// and committed, so that no change is counted twice or missed.
constexpr const char* kForward = R"sql(lock table file_metadata in share row exclusive mode;

create table bucket_file_count
(
    bucket_name   text        not null,
    backend       integer     not null,
    backend_start timestamptz not null,
    len           bigint      not null,
    primary key (bucket_name, backend, backend_start)
);

create function bucket_file_count_add(changed_bucket text, delta bigint) returns void
    language plpgsql as
$$
declare
    own_pid   integer     := pg_backend_pid();
    own_start timestamptz := (select backend_start from pg_stat_get_activity(own_pid));
begin
    update bucket_file_count set len = len + delta
    where bucket_name = changed_bucket and backend = own_pid and backend_start = own_start;
    -- A bucket deleted by this very statement (its file rows go with it) keeps no count.
    if found or not exists(select 1 from bucket_metadata where name = changed_bucket) then
        return;
    end if;
    -- The list of live processes is otherwise read once per transaction.
    perform pg_stat_clear_snapshot();
    with gone as (
        delete from bucket_file_count
        where (bucket_name, backend, backend_start) in (
            select c.bucket_name, c.backend, c.backend_start
            from bucket_file_count c
            where c.bucket_name = changed_bucket
              and not exists(select 1 from pg_stat_activity a where a.pid = c.backend)
            for update skip locked)
        returning len)
    insert into bucket_file_count (bucket_name, backend, backend_start, len)
    select changed_bucket, own_pid, own_start, delta + coalesce(sum(len), 0) from gone;
end;
$$;

create function bucket_file_count_on_insert() returns trigger
    language plpgsql as
$$
begin
    perform bucket_file_count_add(bucket_name, count(*))
    from new_rows where bucket_name is not null group by bucket_name;
    return null;
end;
$$;

create function bucket_file_count_on_delete() returns trigger
    language plpgsql as
$$
begin
    perform bucket_file_count_add(bucket_name, -count(*))
    from old_rows where bucket_name is not null group by bucket_name;
    return null;
end;
$$;

create function bucket_file_count_on_update() returns trigger
    language plpgsql as
$$
begin
    perform bucket_file_count_add(bucket_name, sum(delta))
    from (select bucket_name, 1 as delta from new_rows
          union all
          select bucket_name, -1 from old_rows) changes
    where bucket_name is not null
    group by bucket_name
    having sum(delta) <> 0;
    return null;
end;
$$;

create function bucket_file_count_on_truncate() returns trigger
    language plpgsql as
$$
begin
    delete from bucket_file_count;
    return null;
end;
$$;

create function bucket_file_count_on_bucket_delete() returns trigger
    language plpgsql as
$$
begin
    delete from bucket_file_count c using old_buckets b where c.bucket_name = b.name;
    return null;
end;
$$;

create trigger bucket_file_count_insert after insert on file_metadata
    referencing new table as new_rows
    for each statement execute function bucket_file_count_on_insert();
create trigger bucket_file_count_delete after delete on file_metadata
    referencing old table as old_rows
    for each statement execute function bucket_file_count_on_delete();
create trigger bucket_file_count_update after update on file_metadata
    referencing old table as old_rows new table as new_rows
    for each statement execute function bucket_file_count_on_update();
create trigger bucket_file_count_truncate after truncate on file_metadata
    for each statement execute function bucket_file_count_on_truncate();
create trigger bucket_file_count_bucket_delete after delete on bucket_metadata
    referencing old table as old_buckets
    for each statement execute function bucket_file_count_on_bucket_delete();

insert into bucket_file_count (bucket_name, backend, backend_start, len)
select bucket_name, 0, 'epoch', count(*)
from file_metadata
where bucket_name is not null
group by bucket_name;
)sql";

constexpr const char* kBackward = R"sql(drop trigger bucket_file_count_insert on file_metadata;
drop trigger bucket_file_count_delete on file_metadata;
drop trigger bucket_file_count_update on file_metadata;
drop trigger bucket_file_count_truncate on file_metadata;
drop trigger bucket_file_count_bucket_delete on bucket_metadata;
drop function bucket_file_count_on_insert();
drop function bucket_file_count_on_delete();
drop function bucket_file_count_on_update();
drop function bucket_file_count_on_truncate();
drop function bucket_file_count_on_bucket_delete();
drop function bucket_file_count_add(text, bigint);
drop table bucket_file_count;
)sql";

}  // namespace

std::shared_ptr<const SqlMigration> Version_1_20_2() {
  return std::make_shared<const SqlMigration>(
      "version_1_20_2", Version{1, 20, 2, 0},
      "add bucket_file_count table kept by triggers to choose a bucket without counting its files",
      kForward, kBackward);
}

}  // namespace file_storage::migrations
