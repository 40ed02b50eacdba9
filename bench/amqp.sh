#!/usr/bin/env bash
# Storage message API scenarios, each beside the HTTP API doing the same at the same
# concurrency (32 in flight): get-metadata round trips against GET storage-meta, 4 KiB put
# commands against 4 KiB HTTP uploads. Then the peak resident memory of the service while 1,000
# put commands of 1 MiB wait in its queue.
#
#   FS_BUILD_DIR=... FS_BENCH_URL=... FS_BENCH_PID=... FS_BENCH_STORAGE_ROOT=... bench/amqp.sh
set -euo pipefail

url="${FS_BENCH_URL:?}"
pid="${FS_BENCH_PID:?}"
root="${FS_BENCH_STORAGE_ROOT:?}"
client="${FS_BUILD_DIR:?}/bench/bench_amqp"
seconds="${FS_BENCH_SECONDS:-10}"
inflight=32
# The service's defaults: exchange "storage".
broker=("$FS_TEST_AMQP_HOST" "$FS_TEST_AMQP_PORT" "$FS_TEST_AMQP_USER" "$FS_TEST_AMQP_PASSWORD" storage)
# shellcheck source=bench/discard.sh
source "$(dirname "${BASH_SOURCE[0]}")/discard.sh"
work="$(mktemp -d /tmp/fs-bench-amqp.XXXXXX)"
trap 'discard "$work"' EXIT

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / max(float(sys.argv[2]), 1):.2f}')" "$1" "$2"; }
wrk_rps() { wrk -t2 -c"$inflight" -d"${seconds}s" "$@" | awk '/Requests\/sec/ {print int($2)}'; }

# One multipart body with a 4 KiB file part for both interfaces, and one with 1 MiB.
boundary=fsbenchamqpboundary
python3 - "$work" "$boundary" <<'PY'
import os, sys
work, boundary = sys.argv[1], sys.argv[2]
def body(name, data):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
small = body("small.bin", os.urandom(4096))
open(os.path.join(work, "put.body"), "wb").write(small)
lua = "wrk.method = \"PUT\"\nwrk.headers[\"Content-Type\"] = \"multipart/form-data; boundary=%s\"\nwrk.body = \"%s\"\n" % (
    boundary, "".join("\\%03d" % b for b in small))
open(os.path.join(work, "upload.lua"), "w").write(lua)
open(os.path.join(work, "big.body"), "wb").write(body("big.bin", os.urandom(1 << 20)))
PY
content_type="multipart/form-data; boundary=$boundary"

rel="$(curl -fs -X PUT -H "Content-Type: $content_type" --data-binary "@$work/put.body" \
  "$url/api/module/v1/persistent-storage" | python3 -c 'import json,sys; print(json.load(sys.stdin)["relative_path"])')"
printf '{"relative_path":"%s"}' "$rel" >"$work/get.json"
get="$("$client" rtt "${broker[@]}" storage.cmd.get application/json "$work/get.json" "$inflight" "$seconds")"
meta="$(wrk_rps "$url/api/module/v1/storage-meta/$rel")"
echo "amqp: storage.cmd.get: service $get replies/s, HTTP GET storage-meta $meta req/s, ratio $(ratio "$get" "$meta") (target >= 0.50)"

put="$("$client" rtt "${broker[@]}" storage.cmd.put "$content_type" "$work/put.body" "$inflight" "$seconds")"
upload="$(wrk_rps -s "$work/upload.lua" "$url/api/module/v1/persistent-storage")"
echo "amqp: storage.cmd.put (4 KiB): service $put replies/s, HTTP PUT persistent-storage $upload req/s, ratio $(ratio "$put" "$upload") (target >= 0.50)"

# 1,000 put commands of 1 MiB published at once: the broker holds them, the service takes a
# bounded number at a time.
stored() { find "$root" -type f -name '*.bin' | wc -l; }
before="$(stored)"
idle="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
peak="$idle"
"$client" flood "${broker[@]}" storage.cmd.put "$content_type" "$work/big.body" 1000 &
flood_pid=$!
deadline=$((SECONDS + 600))
while (($(stored) < before + 1000 && SECONDS < deadline)); do
  rss="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
  ((rss > peak)) && peak=$rss
  sleep 0.05
done
wait "$flood_pid"
echo "amqp: 1,000 put commands of 1 MiB queued: $(($(stored) - before)) stored, peak resident memory $((peak / 1024)) MiB, idle $((idle / 1024)) MiB, $(((peak - idle) / 1024)) MiB above idle (target < 100)"
