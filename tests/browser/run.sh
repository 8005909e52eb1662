#!/usr/bin/env bash
# Runs the browser flows (flow.mjs, then languages.mjs) against the real storefront and configuration service, each
# started on a free loopback port, twice: once as is and once with a slow service (for
# impatient clicks); installs the npm packages when missing; stops them all on exit.
# Screenshots go to <build-dir>/browser-screenshots.
# Usage: tests/browser/run.sh <storefront-bin> <config_service-bin> <build-dir>
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 <storefront-bin> <config_service-bin> <build-dir>" >&2
  exit 2
fi
app_bin=$(realpath "$1")
service_bin=$(realpath "$2")
build_dir=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
chromium=${CHROMIUM_BIN:-/usr/bin/chromium}

fail() {
  echo "browser test: $*" >&2
  exit 1
}
[[ -x $chromium ]] || fail "$chromium not found: install Debian's chromium (scripts/deps.sh test)"
command -v node >/dev/null || fail "node not found: install nodejs (scripts/deps.sh test)"
command -v npm >/dev/null || fail "npm not found: install npm (scripts/deps.sh test)"
[[ -x $app_bin ]] || fail "storefront binary $app_bin is missing"
[[ -x $service_bin ]] || fail "config_service binary $service_bin is missing"

if [[ ! -f $here/node_modules/playwright-core/package.json || ! -f $here/node_modules/jsqr/package.json ||
  ! -f $here/node_modules/axe-core/package.json ]]; then
  echo "browser test: installing npm packages into $here/node_modules"
  (cd "$here" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) ||
    fail "npm ci failed"
fi

logs=$build_dir/browser-logs
mkdir -p "$logs"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  node -e 'const s = require("net").createServer();
    s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Waits up to 20 s for 127.0.0.1:$2 to accept while process $1 lives.
wait_listening() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

show_logs() {
  for f in "$logs"/*.log; do
    echo "--- $f" >&2
    tail -n 40 "$f" >&2 || true
  done
}

# A real SMTP server keeping the storefront's mail in a Maildir the flow reads.
maildir=$build_dir/browser-mail
rm -rf "$maildir"
mail_port=$(free_port)
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$mail_port" -c aiosmtpd.handlers.Mailbox "$maildir" \
  2>"$logs/aiosmtpd.log" &
pids+=($!)
wait_listening "$!" "$mail_port" || { show_logs; fail "aiosmtpd did not start (install python3-aiosmtpd)"; }

# The quick storefront's admin listener, for the console's step.
admin_port=$(free_port)
admin_token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')

# Starts a configuration service answering after $2 ms and a storefront using it, logs named
# after $1; prints the storefront's port. The quick one also has the admin listener.
start_pair() {
  local name=$1 delay_ms=$2 key service_port app_port admin_addr=
  key=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  service_port=$(free_port)
  CONFIG_SERVICE_ADDR="127.0.0.1:$service_port" CONFIG_SERVICE_KEY="$key" \
    CONFIG_SERVICE_DELAY_MS="$delay_ms" "$service_bin" 2>"$logs/$name-config_service.log" &
  pids+=($!)
  wait_listening "$!" "$service_port" || { show_logs; fail "$name config_service did not start"; }
  app_port=$(free_port)
  if [[ $name == quick ]]; then
    admin_addr=127.0.0.1:$admin_port
  fi
  (cd "$root" && APP_ADDR="127.0.0.1:$app_port" ADMIN_ADDR="$admin_addr" ADMIN_TOKEN="$admin_token" \
    API_BASE_URL="http://127.0.0.1:$service_port" \
    API_BUY_PATH=/v1/configs/buy API_KEY="$key" SMTP_URL="smtp://127.0.0.1:$mail_port" \
    MAIL_FROM=shop@storefront.test PUBLIC_URL="http://127.0.0.1:$app_port" \
    exec "$app_bin") 2>"$logs/$name-storefront.log" &
  pids+=($!)
  wait_listening "$!" "$app_port" || { show_logs; fail "$name storefront did not start"; }
  app_ports[$name]=$app_port
}

declare -A app_ports
start_pair quick 0
start_pair slow 1500

shots=$build_dir/browser-screenshots
rm -rf "$shots"
mkdir -p "$shots"
status=0
ADMIN_URL="http://127.0.0.1:$admin_port" ADMIN_TOKEN="$admin_token" \
  BASE_URL="http://127.0.0.1:${app_ports[quick]}" SLOW_BASE_URL="http://127.0.0.1:${app_ports[slow]}" \
  SCREENSHOTS="$shots" CHROMIUM_BIN="$chromium" MAILDIR="$maildir" \
  timeout --kill-after=10 350 node "$here/flow.mjs" || status=$?
if [[ $status -ne 0 ]]; then
  show_logs
  fail "flow failed (status $status)"
fi
# The pages in each language, on a phone and a desktop, light and dark.
BASE_URL="http://127.0.0.1:${app_ports[quick]}" SCREENSHOTS="$shots" CHROMIUM_BIN="$chromium" \
  timeout --kill-after=10 400 node "$here/languages.mjs" || status=$?
if [[ $status -ne 0 ]]; then
  show_logs
  fail "languages failed (status $status)"
fi
echo "browser test: passed; screenshots in $shots"
