#!/usr/bin/env bash
# Checks the names in the product's sources against .clang-tidy's naming rules
# (readability-identifier-naming). Needs a configured build for its compile commands.
# Usage: scripts/names.sh [build-dir]   (CLANG_TIDY picks the tool, default clang-tidy-16)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
export TIDY=${CLANG_TIDY:-clang-tidy-16}
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "names check: no $build/compile_commands.json (configure the build first)" >&2
  exit 2
fi
export BUILD=$build ROOT=$PWD
export OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# One file: its findings (warnings and errors only) into $OUT, named after the file.
check_one() {
  # libstdc++ 12 offers <expected> only when __cpp_concepts reports 202002L; clang 16
  # implements C++20 concepts but reports 201907L (see scripts/thread_safety.sh).
  "$TIDY" -p "$BUILD" --quiet \
    "--header-filter=^$ROOT/(common|http|remote|store|mail|pages|server|admin|tools)/" \
    --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined \
    --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-unknown-warning-option "$1" 2>/dev/null |
    grep -E "warning:|error:" >"$OUT/${1//\//_}" || true
}
export -f check_one

ls common/*.cpp http/*.cpp remote/*.cpp store/*.cpp mail/*.cpp pages/*.cpp server/*.cpp \
  admin/*.cpp tools/*/*.cpp 2>/dev/null | xargs -P 2 -I{} bash -c 'check_one {}'

findings=$(cat "$OUT"/* | sed "s#^$ROOT/##" | sort -u)
if [[ -n "$findings" ]]; then
  echo "$findings" >&2
  echo "names check: the names above break .clang-tidy's rules" >&2
  exit 1
fi
echo "names check: every name follows .clang-tidy"
