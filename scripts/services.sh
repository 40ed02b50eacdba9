#!/usr/bin/env bash
# Private PostgreSQL 15, RabbitMQ and s3rver for tests, benchmarks and local runs.
#
#   services.sh start [--durable] [--no-s3] [DIR]   start all servers with data under DIR
#   services.sh stop [DIR]                          stop whatever runs under DIR (idempotent)
#   services.sh restart-postgres [DIR]              restart PostgreSQL in place, same port
#   services.sh restart-rabbitmq [DIR]              restart the RabbitMQ application, same port
#   services.sh close-amqp-connection DIR NAME      make the broker close the connections whose
#                                                   client property connection_name is NAME
#   services.sh env [DIR]                           print DIR/services.env
#
# DIR defaults to .local/test in the repository. Every server listens on 127.0.0.1 only, on free
# ports picked at start, so several DIRs (and a stock system broker or database) can run side by
# side. Without --durable the data of the previous run is wiped and PostgreSQL runs with
# fsync=off; with --durable the data is kept between runs and written safely.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$repo_root/scripts/services.sh"

pg_bin=/usr/lib/postgresql/15/bin
rabbit_bin=/usr/lib/rabbitmq/bin
s3rver_js="$repo_root/.local/npm/node_modules/s3rver/bin/s3rver.js"
s3_front_js="$repo_root/scripts/s3-front/front.js"
s3_front_modules="$repo_root/.local/s3-front/node_modules"
s3_access_key=S3RVER
s3_secret_key=S3RVER

log() { echo "services: $*" >&2; }
die() {
  log "$*"
  exit 1
}

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed_since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}s')" "$1" "$(now)"; }

# Prints COUNT distinct free TCP ports on 127.0.0.1. All sockets stay bound until every port is
# chosen, so the ports differ from each other.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
sockets = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    sockets.append(s)
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PY
}

port_open() {
  python3 - "$1" <<'PY'
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
except OSError:
    sys.exit(1)
PY
}

# True when PID is alive and its command line contains PATTERN (guards against reused PIDs).
pid_matches() {
  local pid="$1" pattern="$2"
  [[ "$pid" =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] &&
    tr '\0' ' ' </proc/"$pid"/cmdline | grep -qF -- "$pattern"
}

kill_and_wait() {
  local pid="$1" pattern="$2"
  pid_matches "$pid" "$pattern" || return 0
  kill "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    pid_matches "$pid" "$pattern" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

read_value() { if [[ -f "$1" ]]; then cat "$1"; fi; }

# --- layout -----------------------------------------------------------------------------------

set_layout() {
  dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  pg_dir="$dir/postgres"
  rabbit_dir="$dir/rabbitmq"
  s3_dir="$dir/s3"
  env_file="$dir/services.env"
  # The node name is derived from DIR so that two checkouts never reach each other's broker.
  rabbit_node="fs-$(echo -n "$dir" | sha1sum | cut -c1-10)@localhost"
}

# PostgreSQL runs as the postgres user, which needs to reach its data directory. When DIR sits
# below a directory closed to other users, the cluster lives in a per-DIR folder under /var/tmp.
resolve_pg_dir() {
  if ((EUID == 0)) && ! runuser -u postgres -- test -x "$dir" 2>/dev/null; then
    pg_dir="/var/tmp/file-storage-pg-$(echo -n "$dir" | sha1sum | cut -c1-10)"
  fi
}

as_pg() {
  if ((EUID == 0)); then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# --- PostgreSQL -------------------------------------------------------------------------------

pg_start() {
  local durable="$1" port="$2"
  resolve_pg_dir
  if [[ "$durable" != 1 ]]; then
    rm -rf "$pg_dir"
  fi
  mkdir -p "$pg_dir"
  if ((EUID == 0)); then
    chown postgres:postgres "$pg_dir"
  fi
  if [[ ! -f "$pg_dir/data/PG_VERSION" ]]; then
    local sync_flag=()
    [[ "$durable" == 1 ]] || sync_flag=(--no-sync)
    as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
      "${sync_flag[@]}" >"$pg_dir/initdb.log" 2>&1 || {
      cat "$pg_dir/initdb.log" >&2
      die "initdb failed"
    }
  fi
  # A Unix socket path is limited to 107 bytes; fall back to TCP only when DIR is too deep.
  local socket_dir="$pg_dir"
  if ((${#socket_dir} + 20 > 107)); then
    socket_dir=""
  fi
  local options="-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='$socket_dir'"
  if [[ "$durable" != 1 ]]; then
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  echo "$pg_dir" >"$dir/postgres.dir"
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 -o "$options" \
    start >/dev/null || {
    tail -n 30 "$pg_dir/server.log" >&2 || true
    die "PostgreSQL did not start"
  }
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" -t 30 || die "PostgreSQL is not accepting connections"
  head -n 1 "$pg_dir/data/postmaster.pid" >"$dir/postgres.pid"
}

pg_stop() {
  local recorded
  recorded="$(read_value "$dir/postgres.dir")"
  [[ -n "$recorded" ]] && pg_dir="$recorded"
  if [[ -f "$pg_dir/data/postmaster.pid" ]]; then
    as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      kill_and_wait "$(head -n 1 "$pg_dir/data/postmaster.pid" 2>/dev/null)" postgres
  fi
  rm -f "$dir/postgres.pid"
}

pg_restart() {
  local recorded
  recorded="$(read_value "$dir/postgres.dir")"
  [[ -n "$recorded" ]] || die "PostgreSQL was not started in $dir"
  pg_dir="$recorded"
  # pg_ctl restart reuses the options of the running server (postmaster.opts): same port.
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -m fast -w -t 60 restart \
    >/dev/null || die "PostgreSQL did not restart"
  local port
  port="$(read_value "$dir/postgres.port")"
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" -t 30 || die "PostgreSQL is not accepting connections"
  head -n 1 "$pg_dir/data/postmaster.pid" >"$dir/postgres.pid"
}

# --- RabbitMQ ---------------------------------------------------------------------------------

rabbit_env() {
  local amqp_port="$1" dist_port="$2" epmd_port="$3"
  export HOME="$rabbit_dir/home"
  export RABBITMQ_NODENAME="$rabbit_node"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$amqp_port"
  export RABBITMQ_DIST_PORT="$dist_port"
  export ERL_EPMD_PORT="$epmd_port"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$rabbit_dir/mnesia"
  export RABBITMQ_LOG_BASE="$rabbit_dir/log"
  export RABBITMQ_PID_FILE="$rabbit_dir/rabbit.pid"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$rabbit_dir/enabled_plugins"
  # Keep the machine-wide configuration files (which may change ports or interfaces) out.
  export RABBITMQ_CONF_ENV_FILE="$rabbit_dir/rabbitmq-env.conf"
  export RABBITMQ_CONFIG_FILE="$rabbit_dir/rabbitmq"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$rabbit_dir/advanced.config"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

rabbitmqctl_() { "$rabbit_bin/rabbitmqctl" -n "$rabbit_node" "$@"; }

rabbit_launch() {
  local durable="$1" amqp_port="$2" dist_port="$3" epmd_port="$4"
  if [[ "$durable" != 1 ]]; then
    rm -rf "$rabbit_dir"
  fi
  mkdir -p "$rabbit_dir/home" "$rabbit_dir/log"
  echo '[].' >"$rabbit_dir/enabled_plugins"
  : >"$rabbit_dir/rabbitmq-env.conf"
  echo "$amqp_port $dist_port $epmd_port" >"$dir/rabbitmq.ports"
  (
    rabbit_env "$amqp_port" "$dist_port" "$epmd_port"
    setsid nohup "$rabbit_bin/rabbitmq-server" >"$rabbit_dir/stdout.log" 2>&1 </dev/null &
    # The launcher leads the broker's own process group; a stop that comes before the broker
    # wrote its PID file still finds it through this.
    echo $! >"$dir/rabbitmq.launcher"
  )
}

rabbit_wait() {
  local amqp_port="$1" dist_port="$2" epmd_port="$3"
  (
    rabbit_env "$amqp_port" "$dist_port" "$epmd_port"
    rabbitmqctl_ wait --timeout 90 "$RABBITMQ_PID_FILE" >/dev/null 2>&1 &&
      rabbitmqctl_ await_startup --timeout 90 >/dev/null 2>&1
  ) || {
    tail -n 30 "$rabbit_dir/stdout.log" >&2 || true
    die "RabbitMQ did not start"
  }
  cp "$rabbit_dir/rabbit.pid" "$dir/rabbitmq.pid"
}

rabbit_stop() {
  local ports
  ports="$(read_value "$dir/rabbitmq.ports")"
  [[ -n "$ports" ]] || return 0
  local amqp_port dist_port epmd_port pid launcher
  read -r amqp_port dist_port epmd_port <<<"$ports"
  pid="$(read_value "$rabbit_dir/rabbit.pid")"
  launcher="$(read_value "$dir/rabbitmq.launcher")"
  (
    rabbit_env "$amqp_port" "$dist_port" "$epmd_port"
    if pid_matches "$pid" beam; then
      rabbitmqctl_ shutdown --timeout 30 >/dev/null 2>&1 || true
    fi
    kill_and_wait "$pid" beam
    if pid_matches "$launcher" rabbitmq-server; then
      kill -TERM -- "-$launcher" 2>/dev/null || true
      kill_and_wait "$launcher" rabbitmq-server
      kill -KILL -- "-$launcher" 2>/dev/null || true
    fi
    # epmd outlives the broker; it refuses to quit while a node is still registered.
    local epmd
    for epmd in /usr/lib/erlang/erts-*/bin/epmd; do
      "$epmd" -port "$epmd_port" -kill >/dev/null 2>&1 || true
    done
  )
  rm -f "$dir/rabbitmq.pid" "$dir/rabbitmq.ports" "$dir/rabbitmq.launcher"
}

# Runs rabbitmqctl against the broker of DIR.
rabbit_ctl() {
  local ports amqp_port dist_port epmd_port
  ports="$(read_value "$dir/rabbitmq.ports")"
  [[ -n "$ports" ]] || die "RabbitMQ was not started in $dir"
  read -r amqp_port dist_port epmd_port <<<"$ports"
  (
    rabbit_env "$amqp_port" "$dist_port" "$epmd_port"
    rabbitmqctl_ "$@"
  )
}

# Stops and starts the broker application inside its running node: every connection is
# dropped and non-durable queues vanish, as in a broker restart, in a few seconds.
rabbit_restart() {
  rabbit_ctl stop_app >/dev/null || die "RabbitMQ did not stop"
  rabbit_ctl start_app >/dev/null || die "RabbitMQ did not start again"
  rabbit_ctl await_startup --timeout 90 >/dev/null || die "RabbitMQ did not start again"
}

rabbit_close_connection() {
  local name="$1" pid
  # One line per connection: its process id, then its client properties.
  for pid in $(rabbit_ctl -q list_connections pid client_properties |
    grep -F "{\"connection_name\",\"$name\"}" | grep -o '^<[^>]*>'); do
    rabbit_ctl close_connection "$pid" "closed by the test" >/dev/null
  done
}

# --- s3rver -----------------------------------------------------------------------------------

s3_launch() {
  local port="$1" front_port="$2"
  [[ -f "$s3rver_js" ]] || die "s3rver is not installed; run scripts/install-deps.sh"
  [[ -d "$s3_front_modules" ]] || die "the S3 front's packages are not installed; run scripts/install-deps.sh"
  rm -rf "$s3_dir"
  mkdir -p "$s3_dir/data"
  echo "$port" >"$dir/s3rver.port"
  # s3rver makes its listing continuation tokens with a cipher that node 20's OpenSSL 3 keeps
  # in the legacy provider; without it every truncated listing fails with 500.
  NODE_OPTIONS=--openssl-legacy-provider setsid nohup node "$s3rver_js" --directory "$s3_dir/data" \
    --port "$port" --address 127.0.0.1 >"$s3_dir/s3rver.log" 2>&1 </dev/null &
  echo $! >"$dir/s3rver.pid"
  # s3rver accepts any signature: clients reach it through a front that checks them.
  NODE_PATH="$s3_front_modules" setsid nohup node "$s3_front_js" --port "$front_port" \
    --upstream "127.0.0.1:$port" --data "$s3_dir/data" --access-key "$s3_access_key" \
    --secret-key "$s3_secret_key" >"$s3_dir/front.log" 2>&1 </dev/null &
  echo $! >"$dir/s3front.pid"
}

# wait_port PORT PIDFILE PATTERN LOG NAME
wait_port() {
  local port="$1" pid i
  pid="$(read_value "$2")"
  for ((i = 0; i < 300; i++)); do
    if port_open "$port"; then
      return 0
    fi
    pid_matches "$pid" "$3" || break
    sleep 0.1
  done
  tail -n 30 "$4" >&2 || true
  die "$5 did not start"
}

s3_wait() {
  wait_port "$1" "$dir/s3rver.pid" s3rver.js "$s3_dir/s3rver.log" s3rver
  wait_port "$2" "$dir/s3front.pid" front.js "$s3_dir/front.log" "the S3 front"
}

s3_stop() {
  kill_and_wait "$(read_value "$dir/s3front.pid")" front.js
  kill_and_wait "$(read_value "$dir/s3rver.pid")" s3rver.js
  rm -f "$dir/s3rver.pid" "$dir/s3rver.port" "$dir/s3front.pid"
}

# --- commands ---------------------------------------------------------------------------------

stop_all() {
  rm -f "$env_file"
  s3_stop
  rabbit_stop
  pg_stop
}

write_env() {
  local pg_port="$1" amqp_port="$2" s3_port="$3" s3_front_port="$4"
  local tmp="$env_file.tmp"
  {
    echo "export FS_TEST_PG_HOST=127.0.0.1"
    echo "export FS_TEST_PG_PORT=$pg_port"
    echo "export FS_TEST_PG_USER=postgres"
    echo "export FS_TEST_PG_DSN=postgresql://postgres@127.0.0.1:$pg_port/postgres"
    printf 'export FS_TEST_PG_RESTART_CMD=%q\n' "$self restart-postgres $dir"
    printf 'export FS_TEST_AMQP_RESTART_CMD=%q\n' "$self restart-rabbitmq $dir"
    printf 'export FS_TEST_AMQP_CLOSE_CMD=%q\n' "$self close-amqp-connection $dir"
    echo "export FS_TEST_AMQP_HOST=127.0.0.1"
    echo "export FS_TEST_AMQP_PORT=$amqp_port"
    echo "export FS_TEST_AMQP_USER=guest"
    echo "export FS_TEST_AMQP_PASSWORD=guest"
    echo "export FS_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$amqp_port/"
    if [[ -n "$s3_port" ]]; then
      # Through the front, which checks every signature.
      echo "export FS_TEST_S3_ENDPOINT=127.0.0.1:$s3_front_port"
      echo "export FS_TEST_S3_ACCESS_KEY=$s3_access_key"
      echo "export FS_TEST_S3_SECRET_KEY=$s3_secret_key"
    fi
  } >"$tmp"
  mv "$tmp" "$env_file"
}

cmd_start() {
  local durable="$1" with_s3="$2"
  stop_all
  # A half-finished start leaves nothing running behind.
  trap 'status=$?; if ((status != 0)); then stop_all; fi' EXIT

  local pg_port amqp_port dist_port epmd_port s3_port s3_front_port
  read -r pg_port amqp_port dist_port epmd_port s3_port s3_front_port <<<"$(free_ports 6)"
  echo "$pg_port" >"$dir/postgres.port"
  [[ "$with_s3" == 1 ]] || s3_port=""

  # RabbitMQ takes the longest to boot, so it and s3rver start first and PostgreSQL meanwhile.
  local rabbit_began s3_began pg_began
  rabbit_began="$(now)"
  rabbit_launch "$durable" "$amqp_port" "$dist_port" "$epmd_port"
  if [[ -n "$s3_port" ]]; then
    s3_began="$(now)"
    s3_launch "$s3_port" "$s3_front_port"
  fi
  pg_began="$(now)"
  pg_start "$durable" "$pg_port"
  log "PostgreSQL ready on 127.0.0.1:$pg_port in $(elapsed_since "$pg_began")"
  if [[ -n "$s3_port" ]]; then
    s3_wait "$s3_port" "$s3_front_port"
    log "s3rver ready on 127.0.0.1:$s3_port behind the signature-checking front on 127.0.0.1:$s3_front_port in $(elapsed_since "$s3_began")"
  fi
  rabbit_wait "$amqp_port" "$dist_port" "$epmd_port"
  log "RabbitMQ ready on 127.0.0.1:$amqp_port in $(elapsed_since "$rabbit_began")"

  write_env "$pg_port" "$amqp_port" "$s3_port" "$s3_front_port"
  log "environment in $env_file"
}

usage() {
  sed -n '2,10p' "$self" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

main() {
  (($# >= 1)) || usage
  local command="$1"
  shift
  local durable=0 with_s3=1 target="$repo_root/.local/test" name=""
  local positional=()
  while (($# > 0)); do
    case "$1" in
    --durable) durable=1 ;;
    --no-s3) with_s3=0 ;;
    -*) usage ;;
    *) positional+=("$1") ;;
    esac
    shift
  done
  if [[ "$command" == close-amqp-connection ]]; then
    ((${#positional[@]} == 2)) || usage
    name="${positional[1]}"
  fi
  ((${#positional[@]} == 0)) || target="${positional[0]}"
  set_layout "$target"
  case "$command" in
  start) cmd_start "$durable" "$with_s3" ;;
  stop) stop_all ;;
  restart-postgres) pg_restart ;;
  restart-rabbitmq) rabbit_restart ;;
  close-amqp-connection) rabbit_close_connection "$name" ;;
  env) cat "$env_file" ;;
  *) usage ;;
  esac
}

main "$@"
