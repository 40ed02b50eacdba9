#!/usr/bin/env bash
# What the profiler's parts cost, each beside the service without them, in the same run on the
# same machine: tcmalloc (the allocator that keeps heap profiles; the Release build links it)
# against glibc's malloc (the same build with -DFS_TCMALLOC=OFF, made here in
# build/release-malloc), and a live dashboard with one reading and one stalled WebSocket client
# against no client. Each variant: the health check, a 4 KiB download and a 4 KiB upload under
# wrk; the variants take turns for FS_BENCH_ROUNDS rounds (3) and the best rate of each counts,
# which keeps the load of other programs on the machine out of the ratios as far as it can.
#
#   FS_BENCH_BINARY=build/release/src/app/file-storage bench/profiling.sh   (./dev bench sets it)
#
# Needs FS_TEST_PG_HOST/PORT/USER (services.env), wrk, curl, psql, python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
binary="${FS_BENCH_BINARY:?}"
seconds="${FS_BENCH_SECONDS:-10}"
connections=32

malloc_build="$root/build/release-malloc"
cmake -S "$root" -B "$malloc_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_SANITIZE=OFF \
  -DFS_TCMALLOC=OFF -DFS_BUILD_TESTS=OFF -DFS_BUILD_BENCH=OFF >/dev/null
cmake --build "$malloc_build" -j "${FS_JOBS:-2}" --target file-storage >/dev/null
malloc_binary="$malloc_build/src/app/file-storage"

work="$(mktemp -d /tmp/fs-bench-profiling.XXXXXX)"
# shellcheck source=bench/instances.sh
source "$here/instances.sh"

# start NAME BINARY: an instance with the profiler routes on; its port goes to $port.
start() { start_instance "profiling_$1" "$2" QUORVANTIX_STORAGE_PPROF_ENABLED=true; }

head -c 4096 /dev/urandom >"$work/small.bin"
"$(dirname "${BASH_SOURCE[0]}")/upload_script.py" "$work/small.bin" "$work/upload.lua"

rps() { # rps URL [LUA SCRIPT]
  local args=(-t2 -c"$connections" -d"${seconds}s")
  [[ -n "${2:-}" ]] && args+=(-s "$2")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {print int($2)}'
}

# measure PORT: "health download upload" in requests per second.
measure() {
  local url="http://127.0.0.1:$1" rel
  rel="$(curl -fs -X PUT -F "file=@$work/small.bin;filename=small.bin" "$url/api/module/v1/persistent-storage" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["relative_path"])')"
  echo "$(rps "$url/api/health-check") $(rps "$url/api/module/v1/storage/$rel") $(rps "$url/api/module/v1/persistent-storage" "$work/upload.lua")"
}

# WebSocket clients of the dashboard: one reads every frame, one never reads; their process id
# goes to $clients.
dashboard_clients() {
  python3 - "$1" >/dev/null <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
def open_stream():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /debug/dashboard/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    return s
reader, stalled = open_stream(), open_stream()
while reader.recv(65536):
    pass
PY
  clients=$!
}

measure_plain() {
  read -r h d u < <(measure "$tc_port")
  runs[tc_h]+=" $h" runs[tc_d]+=" $d" runs[tc_u]+=" $u"
}
# cpu_ticks PID [TID]: user plus system clock ticks of a process, or of one of its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1${2:+/task/$2}/stat"; }
measure_with_dashboard() {
  dashboard_clients "$tc_port"
  sleep 2
  # The sampler's own cost, free of the load of other programs: the CPU time of the dashboard's
  # thread beside that of the whole service while it serves the load.
  local thread process_before thread_before
  thread="$(grep -lx dashboard /proc/"$tc_pid"/task/*/comm | head -1 | xargs dirname | xargs basename)"
  process_before="$(cpu_ticks "$tc_pid")" thread_before="$(cpu_ticks "$tc_pid" "$thread")"
  read -r h d u < <(measure "$tc_port")
  dashboard_ticks=$((dashboard_ticks + $(cpu_ticks "$tc_pid" "$thread") - thread_before))
  service_ticks=$((service_ticks + $(cpu_ticks "$tc_pid") - process_before))
  kill "$clients" 2>/dev/null || true
  wait "$clients" 2>/dev/null || true
  runs[db_h]+=" $h" runs[db_d]+=" $d" runs[db_u]+=" $u"
}

start tcmalloc "$binary"
tc_port="$port" tc_pid="${pids[-1]}"
dashboard_ticks=0 service_ticks=0
start malloc "$malloc_binary"
mc_port="$port"
declare -A runs
for ((round = 1; round <= ${FS_BENCH_ROUNDS:-3}; round++)); do
  # Every upload leaves a file and a record behind, so a later run on the same instance meets a
  # larger bucket: the order of the runs with and without dashboard clients alternates between
  # rounds, and neither side always comes second.
  if ((round % 2 == 1)); then
    measure_plain
    measure_with_dashboard
  else
    measure_with_dashboard
    measure_plain
  fi
  read -r h d u < <(measure "$mc_port")
  runs[mc_h]+=" $h" runs[mc_d]+=" $d" runs[mc_u]+=" $u"
done
for figure in h:health-check d:"4 KiB download" u:"4 KiB upload"; do
  key="${figure%%:*}" label="${figure#*:}"
  # shellcheck disable=SC2086
  tc="$(best ${runs[tc_$key]})" mc="$(best ${runs[mc_$key]})" db="$(best ${runs[db_$key]})"
  echo "profiling: $label: tcmalloc $tc req/s, glibc malloc $mc req/s, ratio $(ratio "$tc" "$mc") (target >= 0.95)"
  echo "profiling: $label: with 2 dashboard clients (one stalled) $db req/s, without $tc req/s, ratio $(ratio "$db" "$tc") (target >= 0.95)"
done
echo "profiling: the dashboard's thread used $dashboard_ticks of the service's $service_ticks CPU ticks while the clients were connected ($(python3 -c "import sys; print(f'{100 * int(sys.argv[1]) / max(int(sys.argv[2]), 1):.2f}')" "$dashboard_ticks" "$service_ticks") %)"
