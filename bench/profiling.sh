#!/usr/bin/env bash
# What the profiler's parts cost, each beside the service without them, in the same run on the
# same machine: tcmalloc (the allocator that keeps heap profiles; the Release build links it)
# against glibc's malloc (the same build with -DFS_TCMALLOC=OFF, made here in
# build/release-malloc), and a live dashboard with one reading and one stalled WebSocket client
# against no client. Each variant, on an instance of its own: the health check, a 4 KiB download
# and a 4 KiB upload under wrk; the variants take turns for FS_BENCH_ROUNDS rounds (3) and the
# best rate of each counts, which keeps the load of other programs on the machine out of the
# ratios as far as it can.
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

# cpu_ticks PID [TID]: user plus system clock ticks of a process, or of one of its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1${2:+/task/$2}/stat"; }

# measure_variant NAME: one measurement of an instance; the dashboard's also measures what the
# sampler's thread costs, free of the load of other programs: its CPU time beside that of the
# whole service while it serves the load.
measure_variant() {
  local name="$1" thread process_before thread_before
  if [[ "$name" == db ]]; then
    thread="$(grep -lx dashboard /proc/"$db_pid"/task/*/comm | head -1 | xargs dirname | xargs basename)"
    process_before="$(cpu_ticks "$db_pid")" thread_before="$(cpu_ticks "$db_pid" "$thread")"
  fi
  read -r h d u < <(measure "${ports[$name]}")
  if [[ "$name" == db ]]; then
    dashboard_ticks=$((dashboard_ticks + $(cpu_ticks "$db_pid" "$thread") - thread_before))
    service_ticks=$((service_ticks + $(cpu_ticks "$db_pid") - process_before))
  fi
  runs[${name}_h]+=" $h" runs[${name}_d]+=" $d" runs[${name}_u]+=" $u"
}

# Each variant runs on an instance of its own, so that all meet the same history (every upload
# leaves a file and a record behind): tcmalloc, tcmalloc with the dashboard's clients connected
# throughout, and glibc's malloc.
declare -A ports runs
start tcmalloc "$binary"
ports[tc]="$port"
start dashboard "$binary"
ports[db]="$port" db_pid="${pids[-1]}"
start malloc "$malloc_binary"
ports[mc]="$port"
dashboard_clients "${ports[db]}"
sleep 2
dashboard_ticks=0 service_ticks=0
order=(tc db mc)
for ((round = 1; round <= ${FS_BENCH_ROUNDS:-3}; round++)); do
  # The order turns each round, so that no variant always runs first or last.
  for ((i = 0; i < 3; i++)); do
    measure_variant "${order[(round + i) % 3]}"
  done
done
kill "$clients" 2>/dev/null || true
wait "$clients" 2>/dev/null || true
# median_ratio "A..." "B...": the median over the rounds of each round's A/B; the two rates of a
# round were measured minutes apart at most, so slow changes of the machine's load cancel out.
median_ratio() {
  python3 -c "import statistics, sys; a, b = (list(map(int, x.split())) for x in sys.argv[1:]); print(f'{statistics.median(x / max(y, 1) for x, y in zip(a, b)):.2f}')" "$1" "$2"
}
for figure in h:health-check d:"4 KiB download" u:"4 KiB upload"; do
  key="${figure%%:*}" label="${figure#*:}"
  # shellcheck disable=SC2086
  tc="$(best ${runs[tc_$key]})" mc="$(best ${runs[mc_$key]})" db="$(best ${runs[db_$key]})"
  echo "profiling: $label: tcmalloc $tc req/s, glibc malloc $mc req/s (best of each), ratio $(ratio "$tc" "$mc"), median of the rounds' ratios $(median_ratio "${runs[tc_$key]}" "${runs[mc_$key]}") (target >= 0.95)"
  echo "profiling: $label: with 2 dashboard clients (one stalled) $db req/s, without $tc req/s (best of each), ratio $(ratio "$db" "$tc"), median of the rounds' ratios $(median_ratio "${runs[db_$key]}" "${runs[tc_$key]}") (target >= 0.95)"
  echo "profiling: $label rounds: tcmalloc${runs[tc_$key]}; dashboard${runs[db_$key]}; glibc malloc${runs[mc_$key]}"
done
echo "profiling: the dashboard's thread used $dashboard_ticks of the service's $service_ticks CPU ticks while the clients were connected ($(python3 -c "import sys; print(f'{100 * int(sys.argv[1]) / max(int(sys.argv[2]), 1):.2f}')" "$dashboard_ticks" "$service_ticks") %)"
