#!/usr/bin/env bash
# S3 storage mode: a second service instance with s3.enabled against the test store, beside the
# file-system instance of bench/run.sh, in the same run:
# - a 100 MiB object downloaded through the service and straight from the store with curl;
# - 4 KiB uploads per second in S3 mode and in file-system mode;
# - the S3 instance's peak resident memory during a 1 GiB upload, a 1 GiB download and the zip
#   download of a 1 GiB key prefix.
#
#   FS_BENCH_URL=... FS_BENCH_BINARY=... bench/s3.sh      (bench/run.sh sets everything)
#
# Needs FS_TEST_PG_*, FS_TEST_AMQP_* and FS_TEST_S3_* (services.env), wrk, curl, awscli.
# FS_BENCH_SECONDS sets the length of each load run (10); FS_BENCH_S3_BIG_MIB (100) and
# FS_BENCH_S3_LARGE_MIB (1024) the sizes, smaller for a quick check of the script.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fs_url="${FS_BENCH_URL:?file-system instance base URL}"
binary="${FS_BENCH_BINARY:?file-storage binary}"
endpoint="${FS_TEST_S3_ENDPOINT:?test store}"
access_key="${FS_TEST_S3_ACCESS_KEY:?}"
secret_key="${FS_TEST_S3_SECRET_KEY:?}"
seconds="${FS_BENCH_SECONDS:-10}"
big_mib="${FS_BENCH_S3_BIG_MIB:-100}"
large_mib="${FS_BENCH_S3_LARGE_MIB:-1024}"

say() { echo "s3: $*" >&2; }
die() {
  say "$*"
  exit 1
}
ratio() { python3 -c "import sys; b = float(sys.argv[2]); print(f'{float(sys.argv[1]) / b:.2f}' if b else 'n/a')" "$1" "$2"; }
mib_per_s() { python3 -c "import sys; print(f'{float(sys.argv[1]) / 1048576 / float(sys.argv[2]):.1f}')" "$1" "$2"; }
now() { date +%s.%N; }
since() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$(now)"; }

aws_s3() {
  AWS_ACCESS_KEY_ID="$access_key" AWS_SECRET_ACCESS_KEY="$secret_key" AWS_DEFAULT_REGION=us-east-1 \
    AWS_EC2_METADATA_DISABLED=true aws --endpoint-url "http://$endpoint" "$@"
}

work="$(mktemp -d /tmp/fs-bench-s3.XXXXXX)"
database="fs_bench_s3_$$"
# shellcheck source=bench/service.sh
source "$here/service.sh"
export QUORVANTIX_STORAGE_S3_ENABLED=true QUORVANTIX_STORAGE_S3_ENDPOINT="$endpoint"
export QUORVANTIX_STORAGE_S3_USER="$access_key" QUORVANTIX_STORAGE_S3_PASSWORD="$secret_key"
export QUORVANTIX_STORAGE_RABBIT_MQ_QUEUE="bench-s3-$$" QUORVANTIX_STORAGE_RABBIT_MQ_EXCHANGE="bench-s3-$$"
"$binary" --config "$work/config.json" run --migrate >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
for _ in $(seq 1 600); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/health-check" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done
url="http://127.0.0.1:$port"

# The objects, written once per store and kept between runs.
bucket="bench-s3"
aws_s3 s3 mb "s3://$bucket" >/dev/null 2>&1 || true
# put_object KEY BYTES
put_object() {
  if [[ "$(aws_s3 s3api head-object --bucket "$bucket" --key "$1" --query ContentLength 2>/dev/null)" == "$2" ]]; then
    return
  fi
  head -c "$2" /dev/urandom >"$work/object"
  aws_s3 s3 cp --only-show-errors "$work/object" "s3://$bucket/$1"
  rm -f "$work/object"
}
say "preparing objects in s3://$bucket"
put_object big.bin $((big_mib * 1024 * 1024))
put_object huge.bin $((large_mib * 1024 * 1024))
for i in 1 2 3 4 5 6 7 8; do
  put_object "tree/part$i/chunk.bin" $((large_mib / 8 * 1024 * 1024))
done

service_object="$url/api/module/v1/storage/$bucket"
store_object="http://$endpoint/$bucket"
store_get() {
  curl -fs --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_key:$secret_key" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
[[ "$(curl -fs "$service_object/big.bin" | md5sum)" == "$(store_get "$store_object/big.bin" | md5sum)" ]] ||
  die "the service and the store do not give the same big.bin"

say "$big_mib MiB object, 5 downloads one after the other from each"
bytes=$((5 * big_mib * 1024 * 1024))
start="$(now)"
for _ in 1 2 3 4 5; do curl -fs -o /dev/null "$service_object/big.bin"; done
svc_took="$(since "$start")"
start="$(now)"
for _ in 1 2 3 4 5; do store_get -o /dev/null "$store_object/big.bin"; done
store_took="$(since "$start")"
svc_rate="$(mib_per_s "$bytes" "$svc_took")"
store_rate="$(mib_per_s "$bytes" "$store_took")"
echo "s3: $big_mib MiB download: service $svc_rate MiB/s, curl from the store $store_rate MiB/s, ratio $(ratio "$svc_rate" "$store_rate") (target >= 0.80)"

say "4 KiB uploads per second (wrk, 2 threads, 32 connections, ${seconds}s each)"
head -c 4096 /dev/urandom >"$work/small.bin"
"$here/upload_script.py" "$work/small.bin" "$work/upload.lua"
rps() {
  wrk -t2 -c32 -d"${seconds}s" -s "$work/upload.lua" "$1" | awk '/Requests\/sec/ {print int($2)}'
}
s3_put="$(rps "$url/api/module/v1/persistent-storage")"
fs_put="$(rps "$fs_url/api/module/v1/persistent-storage")"
echo "s3: PUT 4 KiB: S3 mode $s3_put req/s, file-system mode $fs_put req/s, ratio $(ratio "$s3_put" "$fs_put")"

# peak_rss_during COMMAND...: the S3 instance's peak resident set (MiB) while COMMAND runs.
peak_rss_during() {
  echo 5 >"/proc/$service_pid/clear_refs"
  "$@"
  awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$service_pid/status"
}

head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/huge.bin"
peak_up="$(peak_rss_during curl -fs -o "$work/put.json" -X PUT -F "file=@$work/huge.bin" \
  "$url/api/module/v1/persistent-storage")"
grep -q relative_path "$work/put.json" || die "the large upload failed: $(cat "$work/put.json")"
rm -f "$work/huge.bin"
echo "s3: peak RSS during a $large_mib MiB upload: ${peak_up} MiB (target < 100)"

peak_down="$(peak_rss_during curl -fs -o "$work/got" "$service_object/huge.bin")"
[[ "$(stat -c %s "$work/got")" == $((large_mib * 1024 * 1024)) ]] || die "the large download came short"
rm -f "$work/got"
echo "s3: peak RSS during a $large_mib MiB download: ${peak_down} MiB (target < 100)"

start="$(now)"
peak_zip="$(peak_rss_during curl -fs -o "$work/got" "$service_object/tree?zip=true")"
took="$(since "$start")"
unzip -l "$work/got" | grep -q "part8/chunk.bin" || die "zip of the large prefix is not a readable archive"
rm -f "$work/got"
echo "s3: peak RSS during a zip download of a $large_mib MiB key prefix: ${peak_zip} MiB (target < 100; $(mib_per_s $((large_mib * 1024 * 1024)) "$took") MiB/s)"
