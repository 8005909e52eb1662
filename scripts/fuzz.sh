#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, replays every saved regression input,
# then fuzzes each target for a bounded time starting from its committed seed corpus.
# Usage: scripts/fuzz.sh [build-dir]
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_JOBS     targets fuzzed at once (default 2)
#   FUZZ_TARGETS  space-separated subset of targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-2}
cxx=${FUZZ_CXX:-clang++-16}
all_targets=(request_target route_match cookie form range_conditions json_reply location connection)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j2

symbolizer=$(command -v "llvm-symbolizer-${cxx##*-}" || command -v llvm-symbolizer || true)
if [[ -n "$symbolizer" ]]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every input that once crashed a target must now pass through it cleanly.
for t in "${targets[@]}"; do
  dir=tests/fuzz/regressions/$t
  if compgen -G "$dir/*" >/dev/null; then
    echo "== replaying regressions of $t"
    "$build/fuzz_$t" -runs=0 "$dir"/* 2>&1 | tail -n 3
  fi
done

run_one() {
  local t=$1
  local work=$build/run/$t
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/crashes"
  cp tests/fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1; then
    echo "!! fuzz_$t found a failure; input(s) kept in $work/crashes:" >&2
    ls "$work/crashes" >&2 || true
    tail -n 60 "$work/log" >&2
    return 1
  fi
  echo "== fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs," \
       "$(grep -E '^stat::new_units_added' "$work/log" | awk '{print $2}') new units in ${seconds}s"
}
export -f run_one
export build seconds root

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
