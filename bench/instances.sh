# Sourced by the bench scenarios that compare service instances side by side: each instance has
# its own database, storage root, log file and free port; all are stopped and removed when the
# script ends.
#
#   work=... source bench/instances.sh
#   start_instance NAME BINARY [VARIABLE=VALUE...]    its port goes to $port
#
# Needs FS_TEST_PG_HOST/PORT/USER (services.env), curl, psql and python3.

# shellcheck source=bench/discard.sh
source "$(dirname "${BASH_SOURCE[0]}")/discard.sh"
# shellcheck source=bench/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
pg=(-h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER")
pids=()
databases=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  for d in "${databases[@]}"; do
    psql "${pg[@]}" -d postgres -qc "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true
  done
  discard "$work"
}
trap cleanup EXIT

start_instance() {
  local name="$1" bin="$2" database="fs_bench_${1}_$$"
  shift 2
  port="$(free_port)"
  psql "${pg[@]}" -d postgres -qc "CREATE DATABASE $database" >/dev/null
  databases+=("$database")
  mkdir -p "$work/$name/data"
  echo '{}' >"$work/$name/config.json"
  env "$@" QUORVANTIX_STORAGE_HTTP_PORT="$port" \
    QUORVANTIX_STORAGE_DATABASE_DSN="postgresql://$FS_TEST_PG_USER@$FS_TEST_PG_HOST:$FS_TEST_PG_PORT/$database" \
    QUORVANTIX_STORAGE_STORAGE_ROOT_PATH="$work/$name/data/" \
    QUORVANTIX_STORAGE_LOG_PATH="$work/$name/service.log" \
    "$bin" --config "$work/$name/config.json" run --migrate >"$work/$name/stdout" 2>"$work/$name/stderr" &
  pids+=($!)
  for _ in $(seq 1 600); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/api/health-check" && break
    sleep 0.1
  done
}

best() { python3 -c "import sys; print(max(int(x) for x in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / max(float(sys.argv[2]), 1):.2f}')" "$1" "$2"; }
