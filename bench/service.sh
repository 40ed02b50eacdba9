# Sourced by the bench scenarios that run a service instance of their own: a fresh database, a
# storage root, a free port and the settings pointing at them, all removed when the script ends.
#
#   work=... database=... source bench/service.sh     then start "$binary" and set service_pid
#
# Needs FS_TEST_PG_HOST/PORT/USER (services.env), psql and python3.

# shellcheck source=bench/discard.sh
source "$(dirname "${BASH_SOURCE[0]}")/discard.sh"
# shellcheck source=bench/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
pg=(-h "$FS_TEST_PG_HOST" -p "$FS_TEST_PG_PORT" -U "$FS_TEST_PG_USER")
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  psql "${pg[@]}" -d postgres -qc "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1 || true
  discard "$work"
}
trap cleanup EXIT

psql "${pg[@]}" -d postgres -qc "CREATE DATABASE $database" >/dev/null
port="$(free_port)"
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
