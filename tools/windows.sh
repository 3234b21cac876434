#!/usr/bin/env bash
# Cross-builds the Windows programs (zorbjoin.exe, zorbdump.exe, zorbgen.exe)
# with mingw-w64 into build/windows and runs the demo job under Wine beside
# the Linux programs: each library must be byte for byte the Linux one, each
# listing the Linux listing with CR LF line ends and the Windows form of the
# library's path, and each exit code the same.  Prints the Windows listing
# of the first run.  Then makes the zip, ends a waiting run with Ctrl-C, and
# builds the test suite for Windows and runs it under Wine (in
# build/windows-tests).  Any difference or failure fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ZORB_NEED_WINDOWS=1 . tools/deps.sh
bash tools/windows-deps.sh "$root/build/windows/wine-prefix" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/windows --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DZORB_WERROR=ON >/dev/null
if ! cmake --build build/windows -j "$jobs" --target zorb_programs >build/windows/build.log 2>&1; then
  grep -E -A12 'error|warning' build/windows/build.log | head -n 120
  echo "** the Windows build failed; the whole log is build/windows/build.log"
  exit 1
fi
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DZORB_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target zorbjoin >/dev/null

wine=$root/build/windows/wine-run.sh
run=build/windows-demo
rm -rf "$run"
mkdir -p "$run/linux" "$run/windows"
for side in linux windows; do
  find examples -maxdepth 1 -type f \( -iname '*.p22' -o -iname '*.t22' \) -exec cp {} "$run/$side" \;
done

status=0
# Runs one job on both sides and compares what they left and printed.
both() {
  local lib=$1
  shift
  local lcode=0 wcode=0
  (cd "$run/linux" && "$root/build/demo/zorbjoin" "=$lib" "$@" </dev/null >"$lib.out") || lcode=$?
  (cd "$run/windows" && "$wine" "$root/build/windows/zorbjoin.exe" "=$lib" "$@" </dev/null >"$lib.out") ||
    wcode=$?
  local linux_path windows_path
  linux_path=$(cd "$run/linux" && pwd)/$lib.P22
  windows_path=$(WINEPREFIX="$root/build/windows/wine-prefix" WINEDEBUG=-all winepath -w \
    "$(cd "$run/windows" && pwd)/$lib.P22" 2>/dev/null)
  # What Windows must print: the Linux listing, its path in Windows form,
  # every line ended by CR LF.
  LINUX_PATH=$linux_path WINDOWS_PATH=$windows_path perl -pe \
    's/\Q$ENV{LINUX_PATH}\E/$ENV{WINDOWS_PATH}/; s/\n/\r\n/' "$run/linux/$lib.out" >"$run/$lib.expected"
  echo "== zorbjoin =$lib $* (exit codes: Linux $lcode, Windows $wcode)"
  if [ "$lcode" -ne "$wcode" ]; then
    echo "** the exit codes differ"
    status=1
  fi
  if ! cmp -s "$run/linux/$lib.P22" "$run/windows/$lib.P22"; then
    echo "** the libraries differ"
    status=1
  fi
  if ! cmp -s "$run/$lib.expected" "$run/windows/$lib.out"; then
    echo "** the listings differ (expected, then Windows):"
    diff <(cat -A "$run/$lib.expected") <(cat -A "$run/windows/$lib.out") | head -n 40 || true
    status=1
  fi
}

both demolib alpha beta gamma delta
cat "$run/windows/demolib.out"
both datelib /DATE alpha beta gamma delta

# The zip a Windows user unpacks: the three programs, the README, the
# manual pages as text.
(cd build/windows && cpack -G ZIP >/dev/null)
zip=build/windows/zorbjoin-$(sed -n 's/^project(zorbjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win64.zip
for member in zorbjoin.exe zorbdump.exe zorbgen.exe README.md zorbjoin.txt zorbdump.txt zorbgen.txt; do
  if ! cmake -E tar tf "$zip" | grep -q "/$member\$"; then
    echo "** $zip lacks $member"
    status=1
  fi
done
# Ctrl-C (a SIGINT to the Wine process is Ctrl-C to the program) while the
# run waits for its words in a pipe: it ends at once with 255 and leaves
# nothing behind.
mkfifo "$run/windows/words"
sleep 60 >"$run/windows/words" &
holder=$!
(cd "$run/windows" && exec "$wine" "$root/build/windows/zorbjoin.exe" =stopped alpha paramin- \
  <words >stopped.out 2>&1) &
runner=$!
for _ in $(seq 100); do
  pid=$(pgrep -f 'zorbjoin.exe =stopped' | head -n 1 || true)
  [ -n "$pid" ] && break
  sleep 0.1
done
sleep 1
kill -INT "$pid"
code=0
for _ in $(seq 30); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  echo "** Ctrl-C did not end the run within 3 s"
  status=1
  kill "$runner" 2>/dev/null || true
fi
wait "$runner" || code=$?
kill "$holder" 2>/dev/null || true
echo "== Ctrl-C while the run waits for its words (exit code $code)"
if [ "$code" -ne 255 ] || ls "$run/windows" | grep -qi -e '^stopped\.p22$' -e '^zrbj'; then
  echo "** Ctrl-C did not end the run with 255 leaving nothing behind"
  ls "$run/windows"
  status=1
fi

# The test suite, built for Windows, under Wine.
cmake -S . -B build/windows-tests --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_WERROR=ON -DZORB_TESTS=ON >/dev/null
if ! cmake --build build/windows-tests -j "$jobs" >build/windows-tests/build.log 2>&1; then
  grep -E -A12 'error|warning' build/windows-tests/build.log | head -n 120
  echo "** the Windows test build failed; the whole log is build/windows-tests/build.log"
  exit 1
fi
# Under load Wine now and then fails to start a test process at all (it
# ends at once with nothing printed): a failed test is run again, up to
# three times, and only one that fails every time fails the run.
if ! (cd build/windows-tests &&
      ctest --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))" --repeat until-pass:3 </dev/null \
        >ctest.log 2>&1); then
  sed -n '/The following tests FAILED/,$p' build/windows-tests/ctest.log
  echo "** the Windows tests failed under Wine; the whole log is build/windows-tests/ctest.log"
  exit 1
fi
echo "== the tests under Wine: $(grep -E 'tests passed' build/windows-tests/ctest.log)"

[ "$status" -eq 0 ] && echo "Windows and Linux agree: libraries identical, listings identical but for CR LF and the path; $zip is whole"
exit "$status"
