#!/usr/bin/env bash
# The storage migration's copying: 1 GiB in 1,000 files of 1 MiB (10 buckets of 100 files), up to
# the store and back down, by mcli (time, rate, peak resident memory) beside `aws s3 cp
# --recursive` copying the same folders in the same run; then the whole migration down through
# the service (flag set, s3.enabled false), and up when this build starts in S3 mode.
#
# Needs FS_BENCH_BINARY (mcli beside it), FS_TEST_S3_* and FS_TEST_PG_* (services.env), awscli,
# /usr/bin/time. FS_BENCH_MIGRATE_FILES and FS_BENCH_MIGRATE_FILE_KIB make it smaller.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary="${FS_BENCH_BINARY:?file-storage binary}"
mcli="$(dirname "$binary")/mcli"
[[ -x "$mcli" ]] || { echo "migrate: no mcli beside $binary" >&2; exit 1; }
files="${FS_BENCH_MIGRATE_FILES:-1000}"
kib="${FS_BENCH_MIGRATE_FILE_KIB:-1024}"
buckets=10
per_bucket=$((files / buckets))
total_mib=$((buckets * per_bucket * kib / 1024))

work="$(mktemp -d /tmp/fs-bench-migrate.XXXXXX)"
database="fs_bench_migrate_$$"
# shellcheck source=bench/service.sh
source "$here/service.sh"

export AWS_ACCESS_KEY_ID="$FS_TEST_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$FS_TEST_S3_SECRET_KEY"
export AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
aws=(aws --endpoint-url "http://$FS_TEST_S3_ENDPOINT")
export MCLI_CONFIG_DIR="$work/mcli"
"$mcli" alias set bench "http://$FS_TEST_S3_ENDPOINT/" "$FS_TEST_S3_ACCESS_KEY" "$FS_TEST_S3_SECRET_KEY" >/dev/null
run_id="$$-$RANDOM"
bucket_name() { echo "bm-$run_id-$1-$2"; }

echo "migrate: writing $buckets buckets of $per_bucket files of $kib KiB ($total_mib MiB)"
for b in $(seq 1 "$buckets"); do
  mkdir -p "$work/data/$(bucket_name up "$b")"
  for f in $(seq 1 "$per_bucket"); do
    head -c "$((kib * 1024))" /dev/urandom >"$work/data/$(bucket_name up "$b")/file-$f.bin"
  done
done

now() { date +%s.%N; }
rate() { python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print(f'{s:.1f} s, {$total_mib/s:.1f} MiB/s')" "$1" "$2"; }
peak_kib() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

# Copies every bucket folder with `$@ SRC DST`, one process per bucket as the migration does;
# prints the time and rate, and the largest peak memory of the processes.
copy_all() {
  local direction="$1" label="$2"
  shift 2
  local peak=0 started
  if [[ "$direction" == up ]]; then
    for b in $(seq 1 "$buckets"); do "${aws[@]}" s3 mb "s3://$(bucket_name "$label" "$b")" >/dev/null; done
  fi
  started="$(now)"
  for b in $(seq 1 "$buckets"); do
    local folder="$work/data/$(bucket_name up "$b")"
    local down="$work/$label-down/$b"
    local src dst
    if [[ "$direction" == up ]]; then
      src="$folder/"
      dst="$(bucket_name "$label" "$b")"
      [[ "$label" == mcli ]] && dst="bench/$dst" || dst="s3://$dst"
    else
      src="$(bucket_name "$label" "$b")/"
      [[ "$label" == mcli ]] && src="bench/$src" || src="s3://$src"
      dst="$down/"
    fi
    /usr/bin/time -v -o "$work/time" "$@" "$src" "$dst" >/dev/null
    local kb
    kb="$(peak_kib "$work/time")"
    ((kb > peak)) && peak=$kb
  done
  echo "migrate: $label $direction: $(rate "$started" "$(now)"), peak resident memory $((peak / 1024)) MiB"
}

copy_all up mcli "$mcli" cp --recursive
copy_all up aws "${aws[@]}" s3 cp --recursive --only-show-errors
copy_all down mcli "$mcli" cp --recursive
copy_all down aws "${aws[@]}" s3 cp --recursive --only-show-errors
diff -rq "$work/mcli-down/1" "$work/data/$(bucket_name up 1)" >/dev/null ||
  { echo "migrate: mcli brought back other bytes" >&2; exit 1; }

# The whole migration down through the service: the buckets mcli filled, the flag set.
"$binary" --config "$work/config.json" migrate >/dev/null 2>&1
for b in $(seq 1 "$buckets"); do
  psql "${pg[@]}" -d "$database" -qc "INSERT INTO bucket_metadata VALUES ('$(bucket_name mcli "$b")', now(), false)"
done
psql "${pg[@]}" -d "$database" -qc "INSERT INTO service_metadata (type) VALUES ('s3')"
migrate_service() {
  local label="$1" done_text="$2"
  export QUORVANTIX_STORAGE_S3_ENDPOINT="$FS_TEST_S3_ENDPOINT" QUORVANTIX_STORAGE_S3_USER="$FS_TEST_S3_ACCESS_KEY"
  export QUORVANTIX_STORAGE_S3_PASSWORD="$FS_TEST_S3_SECRET_KEY"
  local started
  started="$(now)"
  PATH="$(dirname "$binary"):$PATH" "$binary" --config "$work/config.json" run >"$work/stdout" 2>"$work/stderr" &
  service_pid=$!
  while kill -0 "$service_pid" 2>/dev/null && ! grep -qs "$done_text" "$work/stdout"; do sleep 0.05; done
  local ended
  ended="$(now)"
  if grep -q "$done_text" "$work/stdout"; then
    echo "migrate: service $label: $(rate "$started" "$ended") (start to \"$done_text\")"
  else
    echo "migrate: service $label failed:" >&2
    tail -5 "$work/stdout" "$work/stderr" >&2
    exit 1
  fi
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}
rm -rf "$work/data"/*
QUORVANTIX_STORAGE_S3_ENABLED=false migrate_service down "MigrateDown successfully executed"
diff -rq "$work/data/$(bucket_name mcli 1)" "$work/mcli-down/1" >/dev/null ||
  { echo "migrate: the service's migration brought back other bytes" >&2; exit 1; }

# And up again: the flag is clear now, the folders are filled.
QUORVANTIX_STORAGE_S3_ENABLED=true migrate_service up "MigrateUp successfully executed"
