#!/usr/bin/env bash
# Load scenarios: starts the service (Release build) on a private port with its own database and
# storage root against the servers of ./dev bench, runs every scenario script, stops the service.
#
#   FS_BUILD_DIR=build/release bench/run.sh      (./dev bench sets everything)
#
# Needs FS_TEST_PG_HOST/PORT/USER (services.env), wrk, nginx, curl, psql, pgbench.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${FS_BUILD_DIR:?build directory}"
binary="$(find "$build" -type f -name file-storage -perm -u+x -print -quit)"
[[ -n "$binary" ]] || { echo "bench: no file-storage binary under $build" >&2; exit 1; }

work="$(mktemp -d /tmp/fs-bench.XXXXXX)"
database="fs_bench_$$"
pg=(-h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER")
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  psql "${pg[@]}" -d postgres -qc "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

psql "${pg[@]}" -d postgres -qc "CREATE DATABASE $database" >/dev/null
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/data"
echo '{}' >"$work/config.json"
export QUORVANTIX_STORAGE_HTTP_PORT="$port"
export QUORVANTIX_STORAGE_DATABASE_DSN="postgresql://$FS_TEST_PG_USER@$FS_TEST_PG_HOST:$FS_TEST_PG_PORT/$database"
export QUORVANTIX_STORAGE_STORAGE_ROOT_PATH="$work/data/"
export QUORVANTIX_STORAGE_LOG_PATH="$work/service.log"
export QUORVANTIX_STORAGE_RABBIT_MQ_HOST="${FS_TEST_AMQP_HOST:-127.0.0.1}"
export QUORVANTIX_STORAGE_RABBIT_MQ_PORT="${FS_TEST_AMQP_PORT:-5672}"
export QUORVANTIX_STORAGE_RABBIT_MQ_USER="${FS_TEST_AMQP_USER:-guest}"
export QUORVANTIX_STORAGE_RABBIT_MQ_PASSWORD="${FS_TEST_AMQP_PASSWORD:-guest}"
"$binary" --config "$work/config.json" run --migrate >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
for _ in $(seq 1 600); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/health-check" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done

export FS_BENCH_URL="http://127.0.0.1:$port" FS_BENCH_PID="$service_pid"
export FS_BENCH_STORAGE_ROOT="$work/data/" FS_BENCH_DATABASE="$database"
for scenario in "$here"/http.sh "$here"/downloads.sh; do
  [[ -x "$scenario" ]] && "$scenario"
done
# Needs no servers: the unpack rate with and without the archive limits, descriptors of deletes.
[[ -x "$build/bench/bench_zip" ]] && "$build/bench/bench_zip" --dir "$work"
