#!/usr/bin/env bash
# HTTP API scenarios, each beside an anchor measured in the same run on the same machine:
# the health check against nginx answering the same fixed JSON, the metadata lookup against
# pgbench's primary-key select (-S), and 4 KiB
# uploads against pgbench running the upload's SQL transaction (bucket choice plus upsert) at
# the same concurrency, and the same uploads with 0 and with 1,000,000 records stored. Then the
# peak resident memory of a 1 GiB upload and whether its spool file is gone afterwards.
#
#   FS_BENCH_URL=... FS_BENCH_PID=... FS_BENCH_DATABASE=... FS_BENCH_STORAGE_ROOT=... bench/http.sh
set -euo pipefail

url="${FS_BENCH_URL:?}"
pid="${FS_BENCH_PID:?}"
database="${FS_BENCH_DATABASE:?}"
root="${FS_BENCH_STORAGE_ROOT:?}"
pg_db=(-h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER" -d "$database")
seconds="${FS_BENCH_SECONDS:-10}"
connections=32
work="$(mktemp -d /tmp/fs-bench-http.XXXXXX)"
# The upload rate with a million records stored is measured on an instance of its own; its
# cleanup also removes $work.
# shellcheck source=bench/instances.sh
source "$(dirname "${BASH_SOURCE[0]}")/instances.sh"
nginx_pid="" floor_pid=""
stop() { [[ -n "$1" ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }
trap 'stop "$floor_pid"; stop "$nginx_pid"; cleanup' EXIT

# CPU time per request, from clock ticks used and requests served: on a machine that the load
# generator shares, a rate also depends on how much CPU the server leaves to it.
ticks_per_us() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1e6 / float(sys.argv[2]) / float(sys.argv[3]):.1f}')" "$1" "$(getconf CLK_TCK)" "$2"; }
cpu_ticks() { # cpu_ticks PIDS...: user and system ticks of the processes
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
# Clock ticks used so far by the PostgreSQL server: the postmaster, its live children, and the
# children it has reaped (the backend of a connection that closed).
postmaster="$(head -1 "$(psql "${pg_db[@]}" -Atc 'SHOW data_directory')/postmaster.pid")"
pg_ticks() {
  local total child
  total="$(awk '{print $14 + $15 + $16 + $17}' "/proc/$postmaster/stat")"
  for child in $(pgrep -P "$postmaster"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$child/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# ... and by the finished children of the shell PID: the load generators (wrk, pgbench) that it
# ran and waited for.
client_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
# The loads compared with an anchor run in turns (bench/turns.sh) of half a run each.
# shellcheck source=bench/turns.sh
source "$(dirname "${BASH_SOURCE[0]}")/turns.sh"
rate() { echo $(($1 / (turns * turn_seconds))); } # rate REQUESTS: per second over all turns
wrk_served() { # wrk_served URL [LUA SCRIPT]: requests served in a turn
  local args=(-t2 -c"$connections" -d"${turn_seconds}s")
  [[ -n "${2:-}" ]] && args+=(-s "$2")
  wrk "${args[@]}" "$1" | awk '/requests in/ {print $1}'
}
# pgbench_served ARGS...: transactions in a turn, at pgbench's rate without its connection time
pgbench_served() {
  pgbench -h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER" -n "$@" \
    -c "$connections" -j 2 -T "$turn_seconds" "$database" |
    awk -v seconds="$turn_seconds" '/^tps/ {printf "%d\n", $3 * seconds; exit}'
}
with_ticks() { # with_ticks PIDS... -- COMMAND...: what COMMAND prints, then the ticks PIDS used
  local pids=() before served
  while [[ "$1" != -- ]]; do
    pids+=("$1")
    shift
  done
  shift
  before="$(cpu_ticks "${pids[@]}")"
  served="$("$@")"
  echo "$served $(($(cpu_ticks "${pids[@]}") - before))"
}

# wait_answering URL: until URL answers, for up to five seconds.
wait_answering() { for _ in $(seq 1 50); do curl -fs -o /dev/null "$1" && break; sleep 0.1; done; }

# nginx with the health check's body.
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health-check {
      default_type "application/json; charset=utf-8";
      return 200 '{"version":"1.20.2","success":1}';
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_answering "http://127.0.0.1:$nginx_port/api/health-check"

mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
service_health() { with_ticks "$pid" -- wrk_served "$url/api/health-check"; }
nginx_health() { with_ticks "${nginx_workers[@]}" -- wrk_served "http://127.0.0.1:$nginx_port/api/health-check"; }
{
  read -r svc_n svc_ticks
  read -r ngx_n ngx_ticks
} < <(in_turns "$turns" service_health nginx_health)
svc="$(rate "$svc_n")" ngx="$(rate "$ngx_n")"
echo "http: GET /api/health-check: service $svc req/s, nginx $ngx req/s, ratio $(ratio "$svc" "$ngx") (target >= 1.00); CPU per request: service $(ticks_per_us "$svc_ticks" "$svc_n") µs, nginx $(ticks_per_us "$ngx_ticks" "$ngx_n") µs"

# The same answer from the HTTP stack alone (bench/asio_floor.cpp), in turns with nginx again:
# what Asio and coroutines cost per request as the service uses them, and so how much of the
# service's cost is its own request handling (parsing, routing, contexts, trace, metrics).
floor_port="$(free_port)"
"${FS_BUILD_DIR:?}/bench/bench_asio_floor" "$floor_port" &
floor_pid=$!
wait_answering "http://127.0.0.1:$floor_port/api/health-check"
floor_health() { with_ticks "$floor_pid" -- wrk_served "http://127.0.0.1:$floor_port/api/health-check"; }
{
  read -r floor_n floor_ticks
  read -r ngx_n ngx_ticks
} < <(in_turns "$turns" floor_health nginx_health)
stop "$floor_pid"
floor="$(rate "$floor_n")" ngx="$(rate "$ngx_n")"
echo "http: GET /api/health-check from the HTTP stack alone (bench_asio_floor): $floor req/s, nginx $ngx req/s, ratio $(ratio "$floor" "$ngx"); CPU per request: stack alone $(ticks_per_us "$floor_ticks" "$floor_n") µs, nginx $(ticks_per_us "$ngx_ticks" "$ngx_n") µs"

head -c 4096 /dev/urandom >"$work/small.bin"
rel="$(curl -fs -X PUT -F "file=@$work/small.bin;filename=small.bin" "$url/api/module/v1/persistent-storage" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["relative_path"])')"
# The anchor of a lookup: pgbench's primary-key select on the same server, as many clients as
# wrk has connections, with the simple protocol (one parse and plan per call) and prepared.
pgbench -h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER" -i -q -s 1 "$database" >/dev/null 2>&1
service_lookup() { wrk_served "$url/api/module/v1/storage-meta/$rel"; }
select_simple() { pgbench_served -S -M simple; }
{
  read -r meta_n
  read -r simple_n
} < <(in_turns "$turns" service_lookup select_simple)
meta="$(rate "$meta_n")" select_simple="$(rate "$simple_n")"
select_prepared=$(($(turn_seconds=$seconds pgbench_served -S -M prepared) / seconds))
echo "http: GET /api/module/v1/storage-meta/...: service $meta req/s, pgbench -S $select_simple tps (prepared $select_prepared), ratio $(ratio "$meta" "$select_simple") (target >= 0.50)"

# A 4 KiB multipart upload per request.
"$(dirname "${BASH_SOURCE[0]}")/upload_script.py" "$work/small.bin" "$work/upload.lua"

# The upload's transaction: the emptiest system bucket (the service's query, from the counts the
# triggers keep), then the record's upsert.
cat >"$work/upload.sql" <<'SQL'
BEGIN;
SELECT b.name, b.create_date, b.created_by_user, coalesce(c.len, 0)::bigint AS len
  FROM bucket_metadata b LEFT JOIN (SELECT bucket_name, sum(len) AS len FROM bucket_file_count
    GROUP BY bucket_name) c ON c.bucket_name = b.name
  WHERE b.created_by_user = false ORDER BY len ASC, b.name LIMIT 1;
INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, is_directory, is_temporary, time_to_live_ns, num_usages)
  VALUES ('pgbench/' || md5(random()::text || clock_timestamp()::text), now(), 'n', 'small.bin', 'pgbench', false, false, 0, 0)
  ON CONFLICT (relative_path) DO UPDATE SET create_date = excluded.create_date, name = excluded.name,
    original_name = excluded.original_name, bucket_name = excluded.bucket_name, is_directory = excluded.is_directory,
    is_temporary = excluded.is_temporary, time_to_live_ns = excluded.time_to_live_ns, num_usages = excluded.num_usages;
COMMIT;
SQL
# The records of the anchor go into a bucket of their own, as the upload's go into a system bucket.
psql "${pg_db[@]}" -qc \
  "INSERT INTO bucket_metadata (name, create_date, created_by_user) VALUES ('pgbench', now(), true) ON CONFLICT DO NOTHING" >/dev/null
# An upload's turn: uploads served, then the ticks of the service, of PostgreSQL and of wrk.
service_uploads() {
  local me=$BASHPID service pg client served
  service="$(cpu_ticks "$pid")" pg="$(pg_ticks)" client="$(client_ticks "$me")"
  served="$(wrk_served "$url/api/module/v1/persistent-storage" "$work/upload.lua")"
  echo "$served $(($(cpu_ticks "$pid") - service)) $(($(pg_ticks) - pg)) $(($(client_ticks "$me") - client))"
}
# The anchor's turn: transactions, then the ticks of PostgreSQL and of pgbench.
upload_transactions() {
  local me=$BASHPID pg client served
  pg="$(pg_ticks)" client="$(client_ticks "$me")"
  served="$(pgbench_served -f "$work/upload.sql")"
  echo "$served $(($(pg_ticks) - pg)) $(($(client_ticks "$me") - client))"
}
# The service now sends the same two statements without BEGIN and COMMIT (each autocommits), so
# the same statements are also measured that way.
grep -v -e '^BEGIN;' -e '^COMMIT;' "$work/upload.sql" >"$work/upload-autocommit.sql"
{
  read -r put_n put_ticks put_pg_ticks put_client_ticks
  read -r txn_n txn_pg_ticks txn_client_ticks
} < <(in_turns "$turns" service_uploads upload_transactions)
put="$(rate "$put_n")" tps="$(rate "$txn_n")"
autocommit_tps=$(($(turn_seconds=$seconds pgbench_served -f "$work/upload-autocommit.sql") / seconds))
echo "http: PUT /api/module/v1/persistent-storage (4 KiB): service $put req/s, pgbench upload transaction $tps tps, ratio $(ratio "$put" "$tps") (target >= 1.00); its two statements autocommitted, as the service sends them: $autocommit_tps tps, ratio $(ratio "$put" "$autocommit_tps")"
echo "http: CPU per 4 KiB upload: service $(ticks_per_us "$put_ticks" "$put_n") µs, PostgreSQL $(ticks_per_us "$put_pg_ticks" "$put_n") µs, wrk $(ticks_per_us "$put_client_ticks" "$put_n") µs; per pgbench upload transaction: PostgreSQL $(ticks_per_us "$txn_pg_ticks" "$txn_n") µs, pgbench $(ticks_per_us "$txn_client_ticks" "$txn_n") µs"
# What the disk allows: an upload makes its object durable (and its crash note before it), while
# the test PostgreSQL runs with fsync off, so the anchor's commits never wait for the disk.
floor="$("$(dirname "${BASH_SOURCE[0]}")/durable_writes.py" "$work/durable" "$seconds" "$connections")"
echo "http: durable 4 KiB file placements (write, fsync, rename, fsync of the directory) by $connections writers on the disk of the storage root: $floor/s; uploads at $(ratio "$put" "$floor")x that; PostgreSQL fsync: $(psql "${pg_db[@]}" -Atc 'SHOW fsync')"

# The upload rate must not depend on the number of records already stored: this instance with
# none, beside an instance of its own with 1,000,000 records in 100 system buckets, inserted
# through the normal tables so that the triggers count them (each bucket with its directory, as
# the service expects of a bucket). The two are measured in turns, so that both see the same
# moods of the machine's disk, whose flushes bound an upload.
psql "${pg_db[@]}" -qc "TRUNCATE file_metadata" >/dev/null
start_instance full "$FS_BENCH_BINARY"
full_url="http://127.0.0.1:$port"
full_database="${databases[-1]}"
for i in $(seq 0 99); do mkdir -p "$work/full/data/bench-fill-$(printf %03d "$i")"; done
psql "${pg[@]}" -d "$full_database" -q >/dev/null <<'SQL'
INSERT INTO bucket_metadata (name, create_date, created_by_user)
  SELECT 'bench-fill-' || lpad(i::text, 3, '0'), now(), false FROM generate_series(0, 99) i;
INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, is_directory, is_temporary, time_to_live_ns, num_usages)
  SELECT 'bench-fill-' || lpad((i % 100)::text, 3, '0') || '/' || i, now(), i::text, 'fill.bin',
         'bench-fill-' || lpad((i % 100)::text, 3, '0'), false, false, 0, 0
  FROM generate_series(1, 1000000) i;
SQL
# A database that has held its records for a while has been vacuumed and has them on disk:
# without this, the autovacuum pass that a million fresh rows set off, and the write-back of the
# hundreds of megabytes they dirtied, run during the measurement beside the uploads' flushes.
# Both databases get the same treatment.
for d in "$database" "$full_database"; do psql "${pg[@]}" -d "$d" -qc "VACUUM ANALYZE" >/dev/null; done
psql "${pg_db[@]}" -qc "CHECKPOINT" >/dev/null
sync
empty_uploads() { wrk_served "$url/api/module/v1/persistent-storage" "$work/upload.lua"; }
full_uploads() { wrk_served "$full_url/api/module/v1/persistent-storage" "$work/upload.lua"; }
{
  read -r empty_n
  read -r full_n
} < <(in_turns "$turns" empty_uploads full_uploads)
empty="$(rate "$empty_n")" full="$(rate "$full_n")"
echo "http: PUT 4 KiB with 0 records stored: $empty req/s, with 1,000,000 records stored: $full req/s, ratio $(ratio "$full" "$empty") (target >= 0.80)"

# 1 GiB upload: peak resident memory while it streams, and the spool file afterwards.
head -c 1073741824 /dev/zero >"$work/big.bin"
# MiB/s of 1 GiB moved since the time START (date +%s.%N).
gib_per_s_since() { python3 -c "import sys, time; print(int(1024 / (time.time() - float(sys.argv[1]))))" "$1"; }
peak=0
started="$(date +%s.%N)"
curl -fs -o /dev/null -X PUT -F "file=@$work/big.bin;filename=big.bin" "$url/api/module/v1/persistent-storage" &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  rss="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
  ((rss > peak)) && peak=$rss
  sleep 0.05
done
wait "$curl_pid"
upload_rate="$(gib_per_s_since "$started")"
spools="$(find "/proc/$pid/fd" -lname '*(deleted)' 2>/dev/null | wc -l)"
echo "http: 1 GiB upload: peak resident memory $((peak / 1024)) MiB (target < 100), deleted files still open afterwards: $spools"
# Its speed beside what the disk takes: the same bytes copied into the storage root and flushed.
copy_start="$(date +%s.%N)"
dd if="$work/big.bin" of="$root/bench-copy.bin" bs=1M conv=fsync status=none
copy_rate="$(gib_per_s_since "$copy_start")"
rm -f "$root/bench-copy.bin"
echo "http: 1 GiB upload: $upload_rate MiB/s, dd with fsync into the storage root $copy_rate MiB/s, ratio $(ratio "$upload_rate" "$copy_rate")"
