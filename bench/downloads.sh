#!/usr/bin/env bash
# Download scenarios: the service beside nginx serving the same files from the same disk, in the
# same run, and the service's peak resident memory during large downloads.
#
#   FS_BENCH_URL=http://127.0.0.1:PORT FS_BENCH_PID=PID FS_BENCH_STORAGE_ROOT=DIR bench/downloads.sh
#
# The service must be running with storage.root_path = FS_BENCH_STORAGE_ROOT. Prints one line per
# figure. Needs wrk, nginx and curl. FS_BENCH_SECONDS sets the length of each load run (10).
set -euo pipefail

url="${FS_BENCH_URL:?service base URL}"
pid="${FS_BENCH_PID:?service PID}"
storage_root="${FS_BENCH_STORAGE_ROOT:?service storage root}"
seconds="${FS_BENCH_SECONDS:-10}"

say() { echo "downloads: $*" >&2; }
die() {
  say "$*"
  exit 1
}

bucket="bench-downloads"
data="$storage_root/$bucket"
# shellcheck source=bench/discard.sh
source "$(dirname "${BASH_SOURCE[0]}")/discard.sh"
# shellcheck source=bench/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
work="$(mktemp -d /tmp/fs-bench-downloads.XXXXXX)"
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  discard "$work"
}
trap cleanup EXIT

# make_file PATH BYTES: random content (incompressible, so zip does real work), kept between runs.
make_file() {
  local path="$1" bytes="$2"
  if [[ -f "$path" && "$(stat -c %s "$path")" == "$bytes" ]]; then
    return
  fi
  mkdir -p "$(dirname "$path")"
  head -c "$bytes" /dev/urandom >"$path.part"
  mv "$path.part" "$path"
}

say "preparing files under $data"
make_file "$data/small.bin" $((4 * 1024))
make_file "$data/big.bin" $((100 * 1024 * 1024))
make_file "$data/huge.bin" $((1024 * 1024 * 1024))
for i in 1 2 3 4 5 6 7 8; do
  make_file "$data/tree/part$i/chunk.bin" $((128 * 1024 * 1024))
done
# Write-back of the 2 GiB just written must not run during the first measurement (the service's).
sync

nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
user root;
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $storage_root;
    location / { }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/$bucket/small.bin" && break
  sleep 0.1
done

service_file="$url/api/module/v1/storage/$bucket"
nginx_file="http://127.0.0.1:$nginx_port/$bucket"
for f in small.bin big.bin; do
  [[ "$(curl -fs "$service_file/$f" | md5sum)" == "$(curl -fs "$nginx_file/$f" | md5sum)" ]] ||
    die "service and nginx do not serve the same $f"
done

# The service and nginx serve in alternating turns (bench/turns.sh) of half a run each.
# shellcheck source=bench/turns.sh
source "$(dirname "${BASH_SOURCE[0]}")/turns.sh"
served() { wrk -t2 -c"$connections" -d"${turn_seconds}s" "$1" | awk '/requests in/ {print $1}'; }
service_served() { served "$service_file/$file"; }
nginx_served() { served "$nginx_file/$file"; }
# requests_per_second FILE CONNECTIONS: the service's rate and nginx's
requests_per_second() {
  local file="$1" connections="$2" service_n nginx_n
  {
    read -r service_n
    read -r nginx_n
  } < <(in_turns "$turns" service_served nginx_served)
  python3 -c "import sys; t = float(sys.argv[3]); print(int(sys.argv[1]) / t, int(sys.argv[2]) / t)" \
    "$service_n" "$nginx_n" $((turns * turn_seconds))
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
mib() { python3 -c "import sys; print(f'{float(sys.argv[1]) / 1048576:.1f}')" "$1"; }

say "4 KiB file, requests per second (wrk, 2 threads, 64 connections, $turns turns of ${turn_seconds}s each)"
read -r svc_small ngx_small <<<"$(requests_per_second small.bin 64)"
echo "downloads: 4 KiB file: service ${svc_small} req/s, nginx ${ngx_small} req/s, ratio $(ratio "$svc_small" "$ngx_small") (target >= 0.70)"

say "100 MiB file, throughput (wrk, 2 threads, 4 connections, $turns turns of ${turn_seconds}s each)"
read -r svc_big ngx_big <<<"$(requests_per_second big.bin 4)"
svc_bytes="$(python3 -c "import sys; print(float(sys.argv[1]) * 100 * 1048576)" "$svc_big")"
ngx_bytes="$(python3 -c "import sys; print(float(sys.argv[1]) * 100 * 1048576)" "$ngx_big")"
echo "downloads: 100 MiB file: service $(mib "$svc_bytes") MiB/s, nginx $(mib "$ngx_bytes") MiB/s, ratio $(ratio "$svc_bytes" "$ngx_bytes") (target >= 0.90)"

# peak_rss_during COMMAND...: the service's peak resident set (MiB) while COMMAND runs. Writing 5
# to clear_refs resets the kernel's high-water mark to the current size.
peak_rss_during() {
  echo 5 >"/proc/$pid/clear_refs"
  "$@"
  awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"
}

got="$work/got"
peak_huge="$(peak_rss_during curl -fs -o "$got" -w '' "$service_file/huge.bin")"
[[ "$(stat -c %s "$got")" == $((1024 * 1024 * 1024)) ]] || die "1 GiB download came short"
echo "downloads: peak RSS during a 1 GiB download: ${peak_huge} MiB (target < 100)"
rm -f "$got"

start="$(date +%s.%N)"
peak_zip="$(peak_rss_during curl -fs -o "$got" "$service_file/tree?zip=true")"
took="$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$start" "$(date +%s.%N)")"
unzip -l "$got" | grep -q "part8/chunk.bin" || die "zip of the 1 GiB directory is not a readable archive"
echo "downloads: peak RSS during a zip download of a 1 GiB directory: ${peak_zip} MiB (target < 100; $(mib "$(stat -c %s "$got")") MiB archive in ${took}s)"

# The zip tool packing the same directory at its default level, one thread, in the same run.
tree_bytes=$((8 * 128 * 1024 * 1024))
start="$(date +%s.%N)"
(cd "$data" && zip -r -6 -q "$work/tool.zip" tree)
took_tool="$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$start" "$(date +%s.%N)")"
svc_rate="$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$tree_bytes" "$took")"
tool_rate="$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$tree_bytes" "$took_tool")"
echo "downloads: zip of a 1 GiB directory: service $(mib "$svc_rate") MiB/s (download in ${took}s), zip -r -6 $(mib "$tool_rate") MiB/s (${took_tool}s), ratio $(ratio "$svc_rate" "$tool_rate") (target >= 1.5)"
rm -f "$got" "$work/tool.zip"
