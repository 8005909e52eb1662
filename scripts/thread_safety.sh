#!/usr/bin/env bash
# Checks with clang's -Wthread-safety that every member the Store's lock guards is only
# touched with the lock held (the annotations are in common/thread_annotations.h).
# Usage: scripts/thread_safety.sh   (CXX_CLANG picks the compiler, default clang++-16)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX_CLANG:-clang++-16}
# libstdc++ 12 offers <expected> only when __cpp_concepts reports 202002L; clang 16
# implements C++20 concepts but reports 201907L (see tests/fuzz/CMakeLists.txt).
flags=(-std=c++2b -fsyntax-only -Wall -Wextra -Wthread-safety -Wthread-safety-beta -Werror
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -I.)
status=0
for f in store/*.cpp; do
  if ! "$cxx" "${flags[@]}" $(pkg-config --cflags libpq 2>/dev/null) "$f"; then
    echo "thread-safety check failed: $f" >&2
    status=1
  fi
done
if ((status == 0)); then
  echo "thread-safety check: store/ is clean"
fi
exit "$status"
