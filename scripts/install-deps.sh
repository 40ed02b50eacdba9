#!/usr/bin/env bash
# Installs every Debian package and npm tool the build, the tests and the local servers need.
# Safe to run again and again: it only touches apt when something is missing.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The one list of Debian packages. Never add libboost-dev or libboost-all-dev: they bring
# Boost 1.74, which conflicts with the 1.81 packages below.
debian_packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  libboost1.81-all-dev libboost-url1.81-dev
  libpqxx-dev libpq-dev librabbitmq-dev libcurl4-openssl-dev libssl-dev
  libzip-dev zlib1g-dev libre2-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libpugixml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev uuid-dev
  postgresql-15 postgresql-client-15 rabbitmq-server
  nodejs npm awscli unzip zip nginx wrk hyperfine time procps curl python3
  libgoogle-perftools-dev google-perftools chromium python3-pika
)

s3rver_version=3.7.1
npm_prefix="$repo_root/.local/npm"
# The signature-checking front before s3rver: its packages are pinned by the lock file beside it.
s3_front_source="$repo_root/scripts/s3-front"
s3_front_prefix="$repo_root/.local/s3-front"

log() { echo "install-deps: $*" >&2; }

# Names of every installed package plus every name an installed package provides, so that a
# virtual name is not reinstalled (e.g. a nodejs build that ships npm itself and conflicts with
# the separate npm package).
installed_names() {
  dpkg-query -W -f='${db:Status-Status} ${Package} ${Provides}\n' 2>/dev/null |
    awk '$1 == "installed" { for (i = 2; i <= NF; i++) print $i }' |
    sed -e 's/[(),].*$//' -e 's/:.*$//' | grep -v '^=' | grep -v '^$' | sort -u
}

missing_packages() {
  local have
  have="$(installed_names)"
  local package
  for package in "${debian_packages[@]}"; do
    if ! grep -qxF "$package" <<<"$have"; then
      echo "$package"
    fi
  done
}

# Package scripts of postgresql and rabbitmq-server start system-wide servers (port 5432, 5672 on
# all interfaces). The project never uses them, so keep them from starting while installing.
deny_service_starts() {
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
}

stop_stock_servers() {
  if command -v pg_ctlcluster >/dev/null && [[ -d /etc/postgresql/15/main ]]; then
    pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
  fi
  if [[ -x /etc/init.d/rabbitmq-server ]]; then
    /etc/init.d/rabbitmq-server stop >/dev/null 2>&1 || true
  fi
}

install_debian_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  if ((${#missing[@]} == 0)); then
    return
  fi
  if ((EUID != 0)); then
    log "missing packages: ${missing[*]}; run this script as root to install them"
    exit 1
  fi
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  deny_service_starts
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null
  stop_stock_servers
}

install_s3rver() {
  local manifest="$npm_prefix/node_modules/s3rver/package.json"
  if [[ -f "$manifest" ]] && grep -q "\"version\": \"$s3rver_version\"" "$manifest"; then
    return
  fi
  log "installing s3rver@$s3rver_version into $npm_prefix"
  mkdir -p "$npm_prefix"
  npm install --prefix "$npm_prefix" --no-audit --no-fund --loglevel=error \
    "s3rver@$s3rver_version" </dev/null
}

install_s3_front() {
  local stamp="$s3_front_prefix/installed-lock.json"
  if [[ -f "$stamp" ]] && cmp -s "$stamp" "$s3_front_source/package-lock.json"; then
    return
  fi
  log "installing the S3 test front's packages into $s3_front_prefix"
  mkdir -p "$s3_front_prefix"
  cp "$s3_front_source/package.json" "$s3_front_source/package-lock.json" "$s3_front_prefix/"
  npm ci --prefix "$s3_front_prefix" --no-audit --no-fund --loglevel=error </dev/null
  cp "$s3_front_source/package-lock.json" "$stamp"
}

# The browser assets compiled into the binary (web/package.json, exact versions in its lock
# file). Install scripts stay off: one of them would report the install over the network.
install_web_assets() {
  local dir="$repo_root/.local/web"
  if cmp -s "$repo_root/web/package-lock.json" "$dir/package-lock.json" &&
    [[ -d "$dir/node_modules/uplot" && -d "$dir/node_modules/swagger-ui-dist" ]]; then
    return
  fi
  log "installing the browser assets of web/package-lock.json into $dir"
  mkdir -p "$dir"
  cp "$repo_root/web/package.json" "$repo_root/web/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null)
}

install_debian_packages
install_s3rver
install_s3_front
install_web_assets
