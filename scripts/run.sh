#!/usr/bin/env bash
# Starts the stand-in configuration service and a mail catcher on loopback and the storefront
# wired to both, with a fresh API key each time; Ctrl-C (or SIGTERM) stops them all.
# Usage: scripts/run.sh <build-dir>   (CONFIG_SERVICE_PORT picks the service's first port to try,
# MAIL_CATCHER_PORT the catcher's; SMTP_URL set by hand sends mail there instead)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/run.sh <build-dir>}
service_bin=$build/config_service
app_bin=$build/storefront
for bin in "$service_bin" "$app_bin"; do
  if [[ ! -x $bin ]]; then
    echo "run.sh: $bin is missing; build first (make build)" >&2
    exit 1
  fi
done

# One key per start, handed to both processes through their environments only.
key=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
if [[ ${#key} -ne 64 ]]; then
  echo "run.sh: could not read random bytes for the API key" >&2
  exit 1
fi

service_pid=
app_pid=
mail_pid=
cleanup() {
  trap - EXIT INT TERM
  for pid in $app_pid $service_pid $mail_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# True when something accepts connections on port $1 of host $2 (127.0.0.1).
listening() { (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null; }

# Waits up to 10 s for port $2 (of host $3) to accept while process $1 lives.
wait_listening() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 1
    listening "$2" "${3:-}" && return 0
    sleep 0.1
  done
  return 1
}

# Where the storefront will listen (APP_ADDR, default :3050), and whether that is free.
addr=${APP_ADDR:-:3050}
app_host=${addr%:*}
app_port=${addr##*:}
if [[ -z $app_host || $app_host == 0.0.0.0 || $app_host == "[::]" ]]; then
  app_host=127.0.0.1
fi
if listening "$app_port" "$app_host"; then
  echo "run.sh: port $app_port is already in use; stop what holds it or set APP_ADDR (e.g. APP_ADDR=:3060)" >&2
  exit 1
fi

# The service takes the first port from CONFIG_SERVICE_PORT (8081) on that is free and binds.
port=${CONFIG_SERVICE_PORT:-8081}
for _ in $(seq 20); do
  if ! listening "$port"; then
    CONFIG_SERVICE_ADDR="127.0.0.1:$port" CONFIG_SERVICE_KEY="$key" "$service_bin" &
    service_pid=$!
    if wait_listening "$service_pid" "$port"; then
      break
    fi
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
  port=$((port + 1))
done
if [[ -z $service_pid ]]; then
  echo "run.sh: the configuration service could not start on a port from ${CONFIG_SERVICE_PORT:-8081}" >&2
  exit 1
fi

# Accounts and purchases are kept in data/storefront.db across runs unless DATABASE_URL says
# otherwise (set it empty to keep everything in memory only).
database_url=${DATABASE_URL-sqlite:data/storefront.db}
if [[ $database_url == "sqlite:data/storefront.db" ]]; then
  mkdir -p data
  echo "State is kept in data/storefront.db and its purchase journal data/purchases-*.journal (remove both to start over)."
fi

# Password-reset mails: to a catcher that keeps each in data/mail/new/ (Debian's aiosmtpd with
# its Maildir handler), unless SMTP_URL names a relay.
smtp_url=${SMTP_URL:-}
if [[ -z $smtp_url ]]; then
  if /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
    mail_port=${MAIL_CATCHER_PORT:-8025}
    for _ in $(seq 20); do
      if ! listening "$mail_port"; then
        mkdir -p data/mail/tmp data/mail/new data/mail/cur
        /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$mail_port" -c aiosmtpd.handlers.Mailbox \
          data/mail 2>data/mail-catcher.log &
        mail_pid=$!
        if wait_listening "$mail_pid" "$mail_port"; then
          smtp_url="smtp://127.0.0.1:$mail_port"
          echo "Mail is caught, not sent: every mail lands in data/mail/new/ (one file each)."
          break
        fi
        kill "$mail_pid" 2>/dev/null || true
        wait "$mail_pid" 2>/dev/null || true
        mail_pid=
      fi
      mail_port=$((mail_port + 1))
    done
  fi
  if [[ -z $smtp_url ]]; then
    echo "run.sh: no mail catcher (install python3-aiosmtpd: scripts/deps.sh run); password reset is off" >&2
  fi
fi

# The operator's listener on loopback, with a fresh token each start (shown here only, never logged).
admin_addr=${ADMIN_ADDR-127.0.0.1:3051}
admin_token=${ADMIN_TOKEN:-$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')}
if [[ -n $admin_addr && ${#admin_token} -lt 32 ]]; then
  echo "run.sh: could not make an admin token" >&2
  exit 1
fi

ADMIN_ADDR="$admin_addr" ADMIN_TOKEN="$admin_token" \
  SMTP_URL="$smtp_url" MAIL_FROM=${MAIL_FROM:-shop@localhost} \
  PUBLIC_URL=${PUBLIC_URL:-http://$app_host:$app_port} \
  DATABASE_URL="$database_url" API_BASE_URL="http://127.0.0.1:$port" API_BUY_PATH=/v1/configs/buy \
  API_KEY="$key" "$app_bin" &
app_pid=$!
if wait_listening "$app_pid" "$app_port" "$app_host"; then
  echo "Storefront ready: open http://$app_host:$app_port/ in your browser (Ctrl-C stops it)."
  if [[ -n $admin_addr ]]; then
    echo "Admin: http://$admin_addr/ (user name anything, password $admin_token;"
    echo "       or: curl -H 'Authorization: Bearer $admin_token' http://$admin_addr/metrics)"
  fi
fi

# Ends as soon as any process does; the trap stops the others.
set +e
wait -n "$service_pid" "$app_pid" $mail_pid
status=$?
exit "$status"
