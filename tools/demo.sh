#!/usr/bin/env bash
# Builds the programs (zorbjoin, zorbgen and the others that get installed)
# and runs zorbjoin on copies of the example object files in a scratch
# directory, build/demo-run, so that the library and the work files never
# land in the repository.  With words, runs zorbjoin once with those words
# there; without, runs it on all the examples, once plainly and once with
# /DATE.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DZORB_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target zorb_programs >/dev/null

run=build/demo-run
rm -rf "$run"
mkdir -p "$run"
find examples -maxdepth 1 -type f \( -iname '*.p22' -o -iname '*.t22' \) -exec cp {} "$run" \;
zorbjoin=$PWD/build/demo/zorbjoin

status=0
joinrun() {
  echo "\$ zorbjoin $*"
  local code=0
  (cd "$run" && "$zorbjoin" "$@" </dev/null) || code=$?
  echo "(exit code $code)"
  [ "$code" -eq 0 ] || status=$code
}

if [ "$#" -gt 0 ]; then
  joinrun "$@"
else
  joinrun =demolib alpha beta gamma delta
  echo
  joinrun /DATE =datelib alpha beta gamma delta
fi
echo
echo "files in $run:"
ls -l "$run"
exit "$status"
