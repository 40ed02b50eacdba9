#!/usr/bin/env bash
# Start-up with a large store: 1,000,000 stored files (empty, in 16 buckets) with their records,
# then the time from starting `run` to the first answer of the health check. The answer comes
# after the file-system synchronisation has looked at every file and every record.
#
#   FS_BENCH_BINARY=build/release/src/app/file-storage bench/startup.sh
#
# Needs FS_TEST_PG_HOST/PORT/USER and FS_TEST_AMQP_* (services.env), psql, curl, python3. Makes and
# drops a database and a storage root of its own. FS_BENCH_STARTUP_FILES sets the number of files.
set -euo pipefail

binary="${FS_BENCH_BINARY:?file-storage binary}"
files="${FS_BENCH_STARTUP_FILES:-1000000}"
buckets=16
work="$(mktemp -d /tmp/fs-bench-startup.XXXXXX)"
database="fs_bench_startup_$$"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/service.sh
source "$here/service.sh"
"$binary" --config "$work/config.json" migrate >"$work/migrate.out" 2>&1

# Bucket i % buckets holds the empty file named i, and a record says so.
python3 - "$work/data" "$files" "$buckets" <<'PY'
import os, sys
root, files, buckets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for b in range(buckets):
    os.mkdir(os.path.join(root, f"bench-startup-{b:02d}"))
for i in range(files):
    os.close(os.open(os.path.join(root, f"bench-startup-{i % buckets:02d}", str(i)), os.O_CREAT | os.O_WRONLY, 0o644))
PY
psql "${pg[@]}" -d "$database" -q >/dev/null <<SQL
INSERT INTO bucket_metadata (name, create_date, created_by_user)
  SELECT 'bench-startup-' || lpad(b::text, 2, '0'), now(), false FROM generate_series(0, $buckets - 1) b;
INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, is_directory, is_temporary, time_to_live_ns, num_usages)
  SELECT 'bench-startup-' || lpad((i % $buckets)::text, 2, '0') || '/' || i, now(), i::text, 'empty.bin',
         'bench-startup-' || lpad((i % $buckets)::text, 2, '0'), false, false, 0, 1
  FROM generate_series(0, $files - 1) i;
VACUUM ANALYZE;
SQL
sync

start="$(date +%s.%N)"
"$binary" --config "$work/config.json" run >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
until curl -fs -o /dev/null "http://127.0.0.1:$port/api/health-check"; do
  kill -0 "$service_pid" 2>/dev/null || { tail -5 "$work/stdout" "$work/stderr" >&2; exit 1; }
  sleep 0.02
done
end="$(date +%s.%N)"
seconds="$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$start" "$end")"
out_of_sync="$(grep -c 'out of sync' "$work/stdout" || true)"
echo "startup: $files stored files in $buckets buckets: run to first health-check answer ${seconds} s (target <= 10), out-of-sync records found: $out_of_sync"
