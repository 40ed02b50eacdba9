#!/usr/bin/env bash
# Load scenarios: starts the service (Release build) on a private port with its own database and
# storage root against the servers of ./dev bench, runs every scenario script, stops the service.
#
#   FS_BUILD_DIR=build/release bench/run.sh      (./dev bench sets everything)
#
# FS_BENCH_SCENARIOS picks scenarios by name, separated by spaces or commas (default: all):
# http, downloads, startup, amqp, zip, s3, profiling, logs and migrate, e.g.
# FS_BENCH_SCENARIOS=downloads ./dev bench.
#
# Needs FS_TEST_PG_HOST/PORT/USER, FS_TEST_AMQP_* and FS_TEST_S3_* (services.env), wrk, nginx,
# curl, psql, pgbench, awscli.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${FS_BUILD_DIR:?build directory}"
binary="$(find "$build" -type f -name file-storage -perm -u+x -print -quit)"
[[ -n "$binary" ]] || { echo "bench: no file-storage binary under $build" >&2; exit 1; }
# mcli, which the storage migration of an instance started in S3 mode runs, is built beside it.
export PATH="$(dirname "$binary"):$PATH"

scenarios=" ${FS_BENCH_SCENARIOS:-http downloads startup amqp zip s3 profiling logs migrate} "
scenarios="${scenarios//,/ }"
for name in $scenarios; do
  case "$name" in
  http | downloads | startup | amqp | zip | s3 | profiling | logs | migrate) ;;
  *)
    echo "bench: unknown scenario $name (http, downloads, startup, amqp, zip, s3, profiling, logs, migrate)" >&2
    exit 1
    ;;
  esac
done
selected() { [[ "$scenarios" == *" $1 "* ]]; }

# What the scenarios are done with waits here until all have ended (bench/discard.sh).
FS_BENCH_TRASH="$(mktemp -d /tmp/fs-bench-trash.XXXXXX)"
export FS_BENCH_TRASH
work="$(mktemp -d /tmp/fs-bench.XXXXXX)"
database="fs_bench_$$"
# shellcheck source=bench/service.sh
source "$here/service.sh"
trap 'cleanup; rm -rf "$FS_BENCH_TRASH"' EXIT
"$binary" --config "$work/config.json" run --migrate >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
for _ in $(seq 1 600); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/health-check" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done

export FS_BENCH_URL="http://127.0.0.1:$port" FS_BENCH_PID="$service_pid"
export FS_BENCH_STORAGE_ROOT="$work/data/" FS_BENCH_DATABASE="$database" FS_BENCH_BINARY="$binary"
for name in http downloads startup amqp s3 profiling logs migrate; do
  if selected "$name" && [[ -x "$here/$name.sh" ]]; then
    "$here/$name.sh"
  fi
done
# Needs no servers: the unpack rate with and without the archive limits, descriptors of deletes.
if selected zip && [[ -x "$build/bench/bench_zip" ]]; then
  "$build/bench/bench_zip" --dir "$work"
fi
# The S3 client alone against the test store: a 1 GiB object up and down, peak memory of each
# (bench/s3.sh, above, measures the service in S3 mode).
if selected s3 && [[ -x "$build/bench/bench_s3_memory" ]]; then
  "$build/bench/bench_s3_memory"
fi
