#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted by .clang-format; with --fix,
# formats them in place. `make test` runs the check.
# Usage: scripts/format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
  exit 0
fi
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/format-check.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/format-check.$$ | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /' >&2
  rm -f /tmp/format-check.$$
  echo "run scripts/format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/format-check.$$
echo "format check: every C++ file is formatted"
