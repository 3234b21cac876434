#!/usr/bin/env bash
# Fuzzes the whole program: builds the fuzz targets with clang under the
# fuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz),
# writes the seed corpus with a normal build's zorbseeds (build/fuzz-seeds),
# runs every saved regression input, then runs each target for SECONDS
# (default 60), the targets side by side.  Each target's corpus grows in
# build/fuzz/corpus/<target>; what a target finds is saved in
# build/fuzz/findings/<target>/.  Exits non-zero on any finding.
#
#   bash tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
ZORB_NEED_CLANG=1 . tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_objectfile fuzz_world)
out=build/fuzz

echo "== fuzz build"
cmake -S . -B build/fuzz-seeds -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=OFF \
  -DZORB_WERROR=ON >/dev/null
cmake --build build/fuzz-seeds -j "$jobs" --target zorbseeds >/dev/null
CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_FUZZ=ON \
  -DZORB_TESTS=OFF -DZORB_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" --target "${targets[@]}" >/dev/null
rm -rf "$out/seeds"
build/fuzz-seeds/fuzz/zorbseeds fuzz/seeds.desc "$out/seeds"

# Every input runs in a fresh directory of its own: on a memory file system
# where there is one, since the program puts its files on the disk.
. tools/scratch.sh
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0

for t in "${targets[@]}"; do
  echo "== $t: regression inputs"
  if ! "$out/fuzz/$t" fuzz/regressions/"$t"/* >"$out/$t.regressions.log" 2>&1; then
    status=1
    tail -n 60 "$out/$t.regressions.log"
  fi
done

echo "== fuzzing each target for $seconds s"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  "$out/fuzz/$t" -max_total_time="$seconds" -dict=fuzz/zorb.dict -max_len=65536 -timeout=2 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t/" \
    "$out/corpus/$t" "$out/seeds/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "-- $t: $(grep -a -E '^(#[0-9]+[[:space:]]+DONE|Done)' "$out/$t.log" | tail -n 1)"
    grep -a -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$out/$t.log" || true
  else
    status=1
    echo "-- $t: FINDING (saved in $out/findings/$t/):"
    tail -n 60 "$out/$t.log"
  fi
done
exit "$status"
