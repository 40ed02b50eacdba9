#!/usr/bin/env bash
# What shipping log records to the broker's log exchange costs: two instances of the same binary,
# one shipping from its start (log.broker_from_start, instance number 0) and one not, take turns
# under wrk for FS_BENCH_ROUNDS rounds (3; the best rate of each counts): the health check and
# 4 KiB uploads (each upload writes its request log line, so one record per request is shipped).
# Then the uploads once more on each, the second time while the broker restarts
# (FS_TEST_AMQP_RESTART_CMD: every connection dropped, the broker away for a few seconds): the
# p99 latency with the broker away beside the one without shipping shows whether logging calls
# wait for the broker. A queue with a length limit is bound to the log exchange, as the log
# pipeline would be, so the broker routes and stores every record.
#
#   FS_BENCH_BINARY=build/release/src/app/file-storage bench/logs.sh   (./dev bench sets it)
#
# Needs FS_TEST_PG_HOST/PORT/USER and FS_TEST_AMQP_* (services.env), wrk, curl, psql, python3
# with pika.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary="${FS_BENCH_BINARY:?}"
seconds="${FS_BENCH_SECONDS:-10}"
connections=32

work="$(mktemp -d /tmp/fs-bench-logs.XXXXXX)"
# shellcheck source=bench/instances.sh
source "$here/instances.sh"

# The log pipeline's queue: bound to every service's records, at most 100,000 kept.
/usr/bin/python3 - "$FS_TEST_AMQP_URL" <<'PY'
import sys, pika
conn = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
ch = conn.channel()
ch.exchange_declare(exchange="logstash", exchange_type="topic", durable=False)
ch.queue_declare(queue="fs-bench-logs", arguments={"x-max-length": 100000, "x-expires": 600000})
ch.queue_bind(queue="fs-bench-logs", exchange="logstash", routing_key="logstash.*.system")
conn.close()
PY

# start NAME SHIP: an instance on the test broker, shipping its records when SHIP is true; its
# port goes to $port.
start() {
  start_instance "logs_$1" "$binary" QUORVANTIX_STORAGE_LOG_BROKER_FROM_START="$2" \
    QUORVANTIX_STORAGE_RABBIT_MQ_HOST="$FS_TEST_AMQP_HOST" QUORVANTIX_STORAGE_RABBIT_MQ_PORT="$FS_TEST_AMQP_PORT" \
    QUORVANTIX_STORAGE_RABBIT_MQ_USER="$FS_TEST_AMQP_USER" \
    QUORVANTIX_STORAGE_RABBIT_MQ_PASSWORD="$FS_TEST_AMQP_PASSWORD" \
    QUORVANTIX_STORAGE_RABBIT_MQ_QUEUE="fs_bench_logs_$1"
}

head -c 4096 /dev/urandom >"$work/small.bin"
"$here/upload_script.py" "$work/small.bin" "$work/upload.lua"

# wrk_run URL [LUA SCRIPT]: wrk's report with latency percentiles.
wrk_run() {
  local args=(-t2 -c"$connections" -d"${seconds}s" --latency)
  [[ -n "${2:-}" ]] && args+=(-s "$2")
  wrk "${args[@]}" "$1"
}
rps() { awk '/Requests\/sec/ {print int($2)}'; }
# wrk prints the p99 as 12.34ms, 1.20s or 950.00us: in milliseconds.
p99_ms() {
  awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    print (u == "s" ? v * 1000 : u == "us" ? v / 1000 : v)}'
}

start off false
off_port="$port"
start on true
on_port="$port"
declare -A runs
for ((round = 1; round <= ${FS_BENCH_ROUNDS:-3}; round++)); do
  for variant in off on; do
    port_var="${variant}_port"
    url="http://127.0.0.1:${!port_var}"
    runs[${variant}_h]+=" $(wrk_run "$url/api/health-check" | rps)"
    runs[${variant}_u]+=" $(wrk_run "$url/api/module/v1/persistent-storage" "$work/upload.lua" | rps)"
  done
done
for figure in h:health-check u:"4 KiB upload"; do
  key="${figure%%:*}" label="${figure#*:}"
  # shellcheck disable=SC2086
  off="$(best ${runs[off_$key]})" on="$(best ${runs[on_$key]})"
  echo "logs: $label: shipping $on req/s, not shipping $off req/s, ratio $(ratio "$on" "$off") (target >= 0.9)"
done

off_p99="$(wrk_run "http://127.0.0.1:$off_port/api/module/v1/persistent-storage" "$work/upload.lua" | p99_ms)"
(sleep 2 && eval "$FS_TEST_AMQP_RESTART_CMD") &
restart=$!
outage_p99="$(wrk_run "http://127.0.0.1:$on_port/api/module/v1/persistent-storage" "$work/upload.lua" | p99_ms)"
wait "$restart"
echo "logs: 4 KiB upload p99: shipping while the broker restarts ${outage_p99} ms, not shipping ${off_p99} ms, ratio $(ratio "$outage_p99" "$off_p99") (target <= 2)"
