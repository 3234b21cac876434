#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, and a build under
# AddressSanitizer and UndefinedBehaviorSanitizer; then fuzzes each fuzz
# target for a minute (tools/fuzz.sh).  Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ZORB_NEED_GTEST=1 . tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for kind in normal sanitize; do
  dir=build/test-$kind
  sanitize=OFF
  [ "$kind" = sanitize ] && sanitize=ON
  echo "== $kind build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $kind tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" </dev/null)
done

# The fuzz targets: every saved regression input, then one minute each.
echo "== fuzz"
bash tools/fuzz.sh 60
