#!/usr/bin/env bash
# Installs the Debian packages the storefront needs to build, run and test; only those missing.
# Usage: scripts/deps.sh [build|run|test]   (run adds the mail catcher, test what the test suite
# needs on top)
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build make pkg-config ca-certificates media-types
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libsodium-dev libctemplate-dev libsqlite3-dev libpq-dev
  libicu-dev libboost-locale1.81-dev gettext
)
# postgresql and nginx: the tests run their own server of each on loopback; systemd brings
# systemd-analyze, which checks the units in deploy/; libqrcodegencpp-dev checks our QR
# encoder against a second one; clang-format checks the formatting and clang-tidy-16 the names; python3-aiosmtpd is the
# real SMTP server the reset tests send to; zbar-tools reads the QR codes back;
# fonts-wqy-microhei draws the Chinese pages in the browser test's screenshots; prometheus
# brings promtool, which checks /metrics; fail2ban brings fail2ban-regex, which checks the
# shipped filter against real log lines.
test_pkgs=(libgtest-dev libqrcodegencpp-dev openssl curl python3 nodejs npm chromium clang-16
  libclang-rt-16-dev clang-tidy-16 sqlite3 postgresql nginx systemd clang-format python3-aiosmtpd zbar-tools
  fonts-wqy-microhei prometheus fail2ban)
# make run: the mail catcher that keeps the reset mails in data/mail/.
run_pkgs=(python3-aiosmtpd)

want=("${build_pkgs[@]}")
if [[ "${1:-build}" == "test" ]]; then
  want+=("${test_pkgs[@]}")
elif [[ "${1:-build}" == "run" ]]; then
  want+=("${run_pkgs[@]}")
fi

# Tools a machine may already have from elsewhere (Node.js with its own npm, say):
# a working command counts as installed, so apt never fights the existing setup.
declare -A provides=([nodejs]=node [npm]=npm [python3]=python3 [curl]=curl [openssl]=openssl)

missing=()
for p in "${want[@]}"; do
  if [[ -n ${provides[$p]:-} ]] && command -v "${provides[$p]}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
