#!/usr/bin/env bash
# Tests of the build-and-run scripts in tools/ and of uninstalling, one case
# a run:
#
#   scripts_test.sh deps SOURCE_DIR         what a user without root and root get when a tool is missing
#   scripts_test.sh interrupt SOURCE_DIR    the first Ctrl-C stops tools/test.sh at once
#   scripts_test.sh fuzz-scratch SOURCE_DIR tools/fuzz.sh leaves nothing in its TMPDIR
#   scripts_test.sh uninstall SOURCE_DIR BUILD_DIR
#                                           install, cpack, install, uninstall under a
#                                           temporary prefix leave nothing behind
#
# The scripts run from a copy of tools/ in a temporary directory, with a PATH
# of links to every command but those a case hides and fakes, so that
# nothing is installed or built.  Prints what failed and exits 1; exits 77
# (counted as skipped) when a case cannot be tried here.
set -euo pipefail

case_name=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

skip() {
  echo "skipped: $*"
  exit 77
}

# A copy of the scripts, in $work/tree/tools.
copy_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tools"
  cp "$src"/tools/*.sh "$work/tree/tools/"
}

# $work/bin: a link to every command on PATH but the names given, which are
# left out, and fake apt-get and sudo that note each call in $work/calls.
fake_path() {
  local dir=$work/bin d hidden
  local -a dirs
  rm -rf "$dir"
  mkdir -p "$dir"
  # The first of a name on PATH wins: ln makes no link over one there.
  IFS=: read -ra dirs <<<"$PATH"
  for d in "${dirs[@]}"; do
    if [ -d "$d" ]; then ln -s "$d"/* "$dir/" 2>/dev/null || true; fi
  done
  for hidden in "$@" apt-get sudo; do rm -f "$dir/$hidden"; done
  fake apt-get 'echo "apt-get $*" >>"$ZORB_TEST_CALLS"'
  fake sudo 'echo "sudo $*" >>"$ZORB_TEST_CALLS"; exit 1'
  : >"$work/calls"
}

# fake NAME BODY: a command NAME in $work/bin that runs BODY with sh.
fake() {
  rm -f "$work/bin/$1"
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod 755 "$work/bin/$1"
}

# Runs a command with the fake PATH, as a user without root: this one when
# it has none, else nobody.
as_user() {
  if [ "$(id -u)" -ne 0 ]; then
    env PATH="$work/bin" ZORB_TEST_CALLS="$work/calls" "$@"
  else
    chown -R 65534:65534 "$work"
    setpriv --reuid=65534 --regid=65534 --clear-groups -- \
      env PATH="$work/bin" ZORB_TEST_CALLS="$work/calls" HOME="$work" "$@"
  fi
}

# Runs a command with the fake PATH, as whoever runs the test.
with_path() {
  env PATH="$work/bin" ZORB_TEST_CALLS="$work/calls" "$@"
}

# The packages of the `sudo apt-get install` line on standard error $1.
line_packages() {
  sed -n 's/^sudo apt-get install -y --no-install-recommends //p' "$1" | tr ' ' '\n' | sort -u
}

# Waits up to 30 s (a loaded machine) for file $1 to hold something.
await_file() {
  local _
  for _ in $(seq 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# True while process $1 lives (a zombie counts as gone).
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}

case_deps() {
  if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null 2>&1; then
    skip "running as root without setpriv: no way to run the scripts as a user without root"
  fi
  copy_tree
  fake_path cmake
  # Each script, as a user without root: one line naming what is missing,
  # the sudo line, exit code 1, and neither apt-get nor sudo run nor
  # anything built.
  local script code
  for script in demo.sh test.sh fuzz.sh windows.sh windows-deps.sh; do
    code=0
    as_user bash "$work/tree/tools/$script" >"$work/$script.out" 2>"$work/$script.err" || code=$?
    if [ "$code" -ne 1 ]; then fail "$script as a user: exit code $code, not 1"; fi
    if ! grep -q '^missing: .*\bcmake\b.*; install what this needs with:$' "$work/$script.err"; then
      fail "$script as a user: no line naming cmake as missing"
    fi
    if [ "$(grep -c '^sudo apt-get install' "$work/$script.err")" -ne 1 ] ||
        ! line_packages "$work/$script.err" | grep -qx cmake; then
      fail "$script as a user: not the one sudo line with cmake"
    fi
    if [ -e "$work/tree/build" ]; then fail "$script as a user: build/ was made"; fi
    line_packages "$work/$script.err" >"$work/$script.packages"
  done
  if [ -s "$work/calls" ]; then fail "as a user the scripts ran: $(cat "$work/calls")"; fi
  if [ "$failures" -gt 0 ]; then cat "$work"/*.err; fi

  # tools/test.sh runs the others, so its one line holds all their packages
  # (and those of the tests).
  local missing
  missing=$(sort -u "$work"/{demo,fuzz,windows}.sh.packages | comm -23 - "$work/test.sh.packages")
  if [ -n "$missing" ]; then fail "the line of test.sh lacks" $missing; fi
  for p in libgtest-dev groff-base; do
    grep -qx "$p" "$work/test.sh.packages" || fail "the line of test.sh lacks $p"
  done
  # Every package named is one Debian has (where apt knows its lists).
  if command -v apt-cache >/dev/null 2>&1 && apt-cache show cmake >/dev/null 2>&1; then
    missing=$(apt-cache show --no-all-versions $(cat "$work/test.sh.packages") 2>/dev/null |
      sed -n 's/^Package: //p' | sort -u | comm -13 - "$work/test.sh.packages")
    if [ -n "$missing" ]; then fail "no such Debian packages:" $missing; fi
  fi

  # As root the missing package is installed with apt-get.
  if [ "$(id -u)" -eq 0 ]; then
    : >"$work/calls"
    with_path bash "$work/tree/tools/demo.sh" >"$work/root.out" 2>&1 || true
    if ! grep -qx 'apt-get install -y -qq cmake' "$work/calls"; then
      fail "as root demo.sh did not run apt-get install for cmake: $(cat "$work/calls")"
    fi
    if grep -q '^sudo' "$work/calls"; then fail "as root demo.sh ran sudo"; fi
  fi
}

# Starts tools/test.sh as a process group of its own, as a shell starts a
# command typed at the terminal, waits for the fake that hangs to write its
# process id to $work/hung, gives the group a SIGINT as Ctrl-C does, and
# checks that the script ends within 8 s with 130, the hung fake gone.
interrupt_test_sh() {
  local what=$1 run code=0 start elapsed hung
  rm -f "$work/hung"
  set -m
  with_path env ZORB_TEST_HUNG="$work/hung" bash "$work/tree/tools/test.sh" \
    >"$work/interrupt.out" 2>&1 &
  run=$!
  set +m
  if ! await_file "$work/hung"; then
    fail "$what: the fake never started"
    kill -KILL -- "-$run" 2>/dev/null || true
    wait "$run" || true
    cat "$work/interrupt.out"
    return
  fi
  hung=$(cat "$work/hung")
  start=$EPOCHREALTIME
  kill -INT -- "-$run"
  wait "$run" || code=$?
  elapsed=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", b - a }')
  if [ "$code" -ne 130 ]; then fail "$what: exit code $code after Ctrl-C, not 130"; fi
  if [ "$elapsed" -ge 8 ]; then fail "$what: $elapsed s from Ctrl-C to the end"; fi
  local _
  for _ in $(seq 20); do alive "$hung" || break; sleep 0.1; done
  if alive "$hung"; then
    fail "$what: the step's process $hung still runs"
    kill -KILL "$hung" 2>/dev/null || true
  fi
  if [ "$failures" -gt 0 ]; then cat "$work/interrupt.out"; fi
}

case_interrupt() {
  [ "$(id -u)" -eq 0 ] || skip "needs root, for tools/test.sh to run apt-get"
  copy_tree
  # A hung apt-get (as dpkg is, deaf to SIGINT and SIGTERM).
  local hang='trap "" INT TERM; echo $$ >"$ZORB_TEST_HUNG"; exec sleep 60'
  fake_path cmake
  fake apt-get "$hang"
  interrupt_test_sh "Ctrl-C while apt-get runs"
  # A hung build step: deps are met (or faked), cmake hangs.
  fake_path cmake
  fake cmake "$hang"
  interrupt_test_sh "Ctrl-C while cmake runs"
}

case_fuzz_scratch() {
  copy_tree
  local tree=$work/tree t
  mkdir -p "$tree/fuzz/regressions/fuzz_objectfile" "$tree/fuzz/regressions/fuzz_world" \
    "$work/clang/lib/linux" "$tree/build/fuzz/fuzz" "$tree/build/fuzz-seeds/fuzz"
  touch "$tree/fuzz/zorb.dict" "$tree/fuzz/seeds.desc" "$work/clang/lib/linux/libclang_rt.fuzzer-x86_64.a"
  fake_path cmake g++ make clang++
  for t in cmake g++ make; do fake "$t" 'exit 0'; done
  fake clang++ "echo '$work/clang'"
  # The seeds: a directory per target.
  printf '#!/bin/sh\nmkdir -p "$2/fuzz_objectfile" "$2/fuzz_world"\n' >"$tree/build/fuzz-seeds/fuzz/zorbseeds"
  # A fuzz target that makes the run directory of an input in TMPDIR, notes
  # it, and leaves it there: over the regression inputs as if it stopped on
  # a finding, while fuzzing as libFuzzer does when its time is up or a
  # signal comes.
  cat >"$tree/build/fuzz/fuzz/fuzz_world" <<'EOF'
#!/bin/sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/zorbfuzz.XXXXXX")
echo x >"$dir/input"
echo "$dir" >>"$ZORB_TEST_CALLS"
case "$1" in
  -max_total_time=*)
    trap 'exit 0' INT TERM
    seconds=${1#*=}
    while [ "$seconds" -gt 0 ]; do sleep 1; seconds=$((seconds - 1)); done ;;
esac
exit 0
EOF
  cp "$tree/build/fuzz/fuzz/fuzz_world" "$tree/build/fuzz/fuzz/fuzz_objectfile"
  chmod 755 "$tree/build/fuzz-seeds/fuzz/zorbseeds" "$tree/build/fuzz/fuzz/"*

  # A run to its end, then a run stopped by Ctrl-C while both targets fuzz.
  local code run dir
  code=0
  with_path bash "$tree/tools/fuzz.sh" 1 >"$work/fuzz.out" 2>&1 || code=$?
  [ "$code" -eq 0 ] || fail "fuzz.sh 1: exit code $code"
  [ "$(wc -l <"$work/calls")" -eq 4 ] || fail "fuzz.sh 1: $(wc -l <"$work/calls") runs of the targets, not 4"
  : >"$work/calls.all"
  cat "$work/calls" >>"$work/calls.all"

  : >"$work/calls"
  set -m
  with_path bash "$tree/tools/fuzz.sh" 60 >"$work/fuzz-stopped.out" 2>&1 &
  run=$!
  set +m
  local _
  for _ in $(seq 300); do
    [ "$(wc -l <"$work/calls")" -ge 4 ] && break
    sleep 0.1
  done
  sleep 0.2
  code=0
  kill -INT -- "-$run"
  wait "$run" || code=$?
  [ "$code" -eq 130 ] || fail "fuzz.sh stopped by Ctrl-C: exit code $code, not 130"
  cat "$work/calls" >>"$work/calls.all"

  [ "$(wc -l <"$work/calls.all")" -eq 8 ] || fail "$(wc -l <"$work/calls.all") run directories noted, not 8"
  while read -r dir; do
    if [ -e "$dir" ] || [ -e "$(dirname "$dir")" ]; then
      fail "left behind: $dir (or its parent)"
    fi
    if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "${dir#/dev/shm/}" = "$dir" ]; then
      fail "a run directory not on /dev/shm: $dir"
    fi
  done <"$work/calls.all"
  if [ "$failures" -gt 0 ]; then cat "$work/fuzz.out" "$work/fuzz-stopped.out"; fi
}

case_uninstall() {
  build=$(cd "$1" && pwd)
  # The build directory's own install records are put back as they were.
  kept=$work/kept
  local f
  mkdir -p "$kept"
  for f in install_manifest.txt install_record.txt; do
    [ ! -e "$build/$f" ] || cp -p "$build/$f" "$kept/$f"
  done
  restore() {
    local f
    for f in install_manifest.txt install_record.txt; do
      rm -f "$build/$f"
      [ ! -e "$kept/$f" ] || cp -p "$kept/$f" "$build/$f"
    done
    rm -rf "$work"
  }
  trap restore EXIT
  rm -f "$build/install_manifest.txt" "$build/install_record.txt"

  # A prefix that has a bin/ of its own before, holding a file of its own.
  local prefix=$work/prefix
  mkdir -p "$prefix/bin"
  echo mine >"$prefix/bin/mine"
  cmake --install "$build" --prefix "$prefix" >"$work/install.out"
  [ -x "$prefix/bin/zorbjoin" ] && [ -f "$prefix/share/man/man1/zorbjoin.1" ] ||
    fail "the install put no zorbjoin or no manual page under $prefix"
  cp "$build/install_manifest.txt" "$work/manifest"
  # The package's own install leaves the prefix install's list alone.
  if command -v cpack >/dev/null 2>&1; then
    if (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package") \
        >"$work/cpack.out" 2>&1; then
      cmp -s "$work/manifest" "$build/install_manifest.txt" ||
        fail "cpack changed install_manifest.txt of the install under $prefix"
    else
      fail "cpack -G DEB failed: $(tail -n 5 "$work/cpack.out")"
    fi
  else
    echo "cpack is not installed: the package's install is not tried"
  fi
  # Installing again over the first install changes nothing of what goes.
  cmake --install "$build" --prefix "$prefix" >>"$work/install.out"
  cmake --build "$build" --target uninstall >"$work/uninstall.out" 2>&1 ||
    fail "uninstall failed: $(cat "$work/uninstall.out")"
  grep -q "Removed $prefix/bin/zorbjoin\$" "$work/uninstall.out" ||
    fail "uninstall did not say it removed $prefix/bin/zorbjoin"
  local left
  left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$left" = "./bin ./bin/mine " ] || fail "after uninstall $prefix holds: $left"
  # With nothing installed it says so and succeeds.
  cmake --build "$build" --target uninstall >"$work/again.out" 2>&1 ||
    fail "uninstall with nothing installed failed: $(cat "$work/again.out")"
  grep -q 'Nothing to uninstall' "$work/again.out" ||
    fail "uninstall with nothing installed did not say so: $(cat "$work/again.out")"

  # Under DESTDIR the files go from there, and a file of the same name under
  # the prefix itself stays.
  local stage=$work/stage real=$work/real
  mkdir -p "$real/bin"
  echo decoy >"$real/bin/zorbjoin"
  DESTDIR=$stage cmake --install "$build" --prefix "$real" >>"$work/install.out"
  [ -x "$stage$real/bin/zorbjoin" ] || fail "the install under DESTDIR put no $stage$real/bin/zorbjoin"
  cmake --build "$build" --target uninstall >"$work/uninstall-destdir.out" 2>&1 ||
    fail "uninstall after a DESTDIR install failed: $(cat "$work/uninstall-destdir.out")"
  [ ! -e "$stage" ] || fail "after uninstall $stage holds: $(find "$stage" | tr '\n' ' ')"
  [ "$(cat "$real/bin/zorbjoin")" = decoy ] || fail "uninstall removed $real/bin/zorbjoin, outside DESTDIR"
}

case "$case_name" in
  deps) case_deps ;;
  interrupt) case_interrupt ;;
  fuzz-scratch) case_fuzz_scratch ;;
  uninstall) case_uninstall "$3" ;;
  *) echo "usage: scripts_test.sh deps|interrupt|fuzz-scratch|uninstall SOURCE_DIR [BUILD_DIR]" >&2; exit 2 ;;
esac
if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
