#!/usr/bin/env bash
# Builds and runs every test four times: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, a Release build, and a
# build of the plain POSIX host (no calls only Linux has, as on macOS and
# the BSDs); runs the normal build's tests once more with every fast path of
# the program off (ZORB_FAST_PATHS=off); then cross-builds the Windows programs and the test suite and
# runs them under Wine (tools/windows.sh: the demo job against the Linux
# one, Ctrl-C, the Windows tests); then
# fuzzes each fuzz target for a minute (tools/fuzz.sh).  Every build treats
# a compiler warning as an error.  A passing run prints a line or two per
# step; a failing one prints what failed.  Any failure fails the run.  The
# first Ctrl-C stops it at once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Each step runs as a process group of its own that the script waits for,
# so that a Ctrl-C (or SIGTERM) reaches the script's trap at once, whatever
# the step is doing (apt-get, a build, ctest, Wine): the trap passes the
# signal on to the step's whole group, kills what is left of it a moment
# later, and the script ends by the same signal (exit code 130, or 143).
# Its note goes to the script's own standard error, kept on a descriptor
# that the steps do not get, since a step's redirections hold while the
# trap runs.
exec {zorb_stderr}>&2
zorb_step=
step() {
  set -m
  "$@" </dev/null {zorb_stderr}>&- &
  zorb_step=$!
  set +m
  local code=0
  wait "$zorb_step" || code=$?
  zorb_step=
  return "$code"
}
stop() {
  trap - INT TERM
  if [ -n "$zorb_step" ]; then
    kill -"$1" -- "-$zorb_step" 2>/dev/null || true
    for _ in $(seq 20); do
      kill -0 -- "-$zorb_step" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$zorb_step" 2>/dev/null || true
  fi
  echo "** stopped by SIG$1" >&"$zorb_stderr"
  kill -"$1" $$
}
trap 'stop INT' INT
trap 'stop TERM' TERM

# Everything the whole run needs, the Windows build's and the fuzz targets'
# included, is checked (or installed) first.
step env ZORB_NEED_GTEST=1 ZORB_NEED_CLANG=1 ZORB_NEED_WINDOWS=1 bash tools/deps.sh

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs the tests of build directory $1 into its log $2 (with the
# environment entries that follow); prints what failed and stops on a
# failure.
run_tests() {
  local dir=$1 log=$2
  shift 2
  if ! step env -C "$dir" "$@" ctest --output-on-failure -j "$jobs" >"$dir/$log" 2>&1; then
    sed -n '/The following tests FAILED/,$p' "$dir/$log"
    grep -E -B2 -A40 '\[  FAILED  \]|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' "$dir/$log" |
      head -n 200
    echo "** tests failed; the whole log is $dir/$log"
    exit 1
  fi
  grep -E 'tests passed|Total Test time' "$dir/$log"
  sed -n '/The following tests did not run/,/^$/p' "$dir/$log"
}

for kind in normal sanitize release plain-posix; do
  dir=build/test-$kind
  case "$kind" in
    normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_SANITIZE=OFF) ;;
    sanitize) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_SANITIZE=ON) ;;
    release) flags=(-DCMAKE_BUILD_TYPE=Release -DZORB_SANITIZE=OFF) ;;
    plain-posix) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_SANITIZE=OFF -DZORB_PLAIN_POSIX=ON) ;;
  esac
  echo "== $kind build ($dir)"
  step cmake -S . -B "$dir" "${flags[@]}" -DZORB_WERROR=ON >/dev/null
  if ! step cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -A12 'error|warning' "$dir/build.log" | head -n 120
    echo "** the $kind build failed; the whole log is $dir/build.log"
    exit 1
  fi
  echo "== $kind tests"
  run_tests "$dir" ctest.log
done

# The plain ways give what the fast paths give: every test again with all of
# them off.
echo "== normal tests with every fast path off"
run_tests build/test-normal ctest-fast-paths-off.log ZORB_FAST_PATHS=off

# The Windows programs, built with mingw-w64, on the demo job under Wine.
echo "== windows"
if ! step bash tools/windows.sh >build/windows.log 2>&1; then
  tail -n 60 build/windows.log
  echo "** the Windows build or its demo failed; the whole log is build/windows.log"
  exit 1
fi
tail -n 1 build/windows.log

# The fuzz targets: every saved regression input, then one minute each.
echo "== fuzz"
step bash tools/fuzz.sh 60
