// Per-bucket file counts kept by triggers, so that choosing the emptiest bucket for an upload
// reads a few rows per bucket instead of counting every file row.
//
// A bucket's count is the sum of its rows. A change is added to any row of the bucket that no
// other open transaction holds (SKIP LOCKED), and only when every row is held does it get a row
// of its own: an upload's transaction may hold its row lock for the whole file write, and
// concurrent uploads into the same bucket must not wait for each other. No change ever waits for
// a count row, which also rules out deadlocks between transactions that change several buckets.
// The rows that concurrent writers made are folded together again now and then, so that a bucket
// keeps few rows and the choice of a bucket sums few.
#include "src/migrations/migrations.hpp"

namespace file_storage::migrations {
namespace {

// The lock keeps writers out from the creation of the triggers until the counts are filled in
// and committed, so that no change is counted twice or missed.
constexpr const char* kForward = R"sql(lock table file_metadata in share row exclusive mode;

create table bucket_file_count
(
    bucket_name text   not null,
    slot        bigint generated always as identity,
    len         bigint not null,
    primary key (bucket_name, slot)
);

create function bucket_file_count_add(changed_bucket text, delta bigint) returns void
    language plpgsql as
$$
declare
    kept     bigint;
    kept_len bigint;
begin
    update bucket_file_count set len = len + delta
    where bucket_name = changed_bucket
      and slot = (select slot from bucket_file_count where bucket_name = changed_bucket
                  limit 1 for update skip locked)
    returning slot, len into kept, kept_len;
    if not found then
        -- A bucket deleted by this very statement (its file rows go with it) keeps no count.
        if exists(select 1 from bucket_metadata where name = changed_bucket) then
            insert into bucket_file_count (bucket_name, len) values (changed_bucket, delta);
        end if;
        return;
    end if;
    -- Every 16th file of a row, the bucket's other rows that nobody holds are folded into it:
    -- the rows that a burst of concurrent writers left behind do not stay.
    if kept_len % 16 = 0 then
        with folded as (
            delete from bucket_file_count
            where bucket_name = changed_bucket
              and slot in (select slot from bucket_file_count
                           where bucket_name = changed_bucket and slot <> kept
                           for update skip locked)
            returning len)
        update bucket_file_count set len = len + (select coalesce(sum(len), 0) from folded)
        where bucket_name = changed_bucket and slot = kept;
    end if;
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

insert into bucket_file_count (bucket_name, len)
select bucket_name, count(*)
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
