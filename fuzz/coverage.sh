#!/usr/bin/env bash
# Which lines of the program (host/, zorbunit/, store/, driver/) the fuzz
# corpus reaches: builds the fuzz targets with clang's source coverage
# (build/fuzzcov), runs each over its corpus of tools/fuzz.sh
# (build/fuzz/corpus/<target>), its seeds and its regression inputs once,
# and prints the report per file; build/fuzzcov/html/index.html shows every
# line.  Run tools/fuzz.sh first.
#
#   bash fuzz/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ZORB_NEED_CLANG=1 ZORB_NEED_LLVM=1 . tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_objectfile fuzz_world)
out=build/fuzzcov
flags="-fprofile-instr-generate -fcoverage-mapping"

CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_FUZZ=ON -DZORB_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$out" -j "$jobs" --target "${targets[@]}" >/dev/null

. tools/scratch.sh
rm -rf "$out/profiles"
mkdir -p "$out/profiles"
for t in "${targets[@]}"; do
  dirs=()
  for d in build/fuzz/corpus/$t build/fuzz/seeds/$t fuzz/regressions/$t; do
    [ -d "$d" ] && dirs+=("$d")
  done
  LLVM_PROFILE_FILE="$out/profiles/$t.%p.profraw" "$out/fuzz/$t" -runs=0 "${dirs[@]}" \
    >"$out/$t.log" 2>&1 || { tail -n 40 "$out/$t.log"; exit 1; }
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$out/$t.log" | tail -n 1 | sed "s/^/$t: /"
done
llvm-profdata merge -sparse "$out"/profiles/*.profraw -o "$out/fuzz.profdata"
sources=("$PWD/host" "$PWD/driver" "$PWD/zorbunit" "$PWD/store")
llvm-cov report "$out/fuzz/fuzz_world" -object "$out/fuzz/fuzz_objectfile" \
  -instr-profile="$out/fuzz.profdata" "${sources[@]}"
llvm-cov show "$out/fuzz/fuzz_world" -object "$out/fuzz/fuzz_objectfile" \
  -instr-profile="$out/fuzz.profdata" -format=html -output-dir="$out/html" "${sources[@]}"
