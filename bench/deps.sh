#!/usr/bin/env bash
# Installs the load generator, the reference web server (also the balancer in front of two
# instances), the PostgreSQL server and the allocators compared in the benchmark, only when
# missing.
set -euo pipefail

want=(wrk nginx-light postgresql libmimalloc-dev libjemalloc-dev)
missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Any nginx flavour serves as the reference.
if command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]]; then
  missing=("${missing[@]/nginx-light/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
