# Sourced by the scripts that run the fuzz targets: TMPDIR becomes a
# directory of this run's own, on a memory file system where there is one,
# removed at the end however the run ends, since a fuzzer that stops on a
# finding, a timeout or a signal leaves its last input's directory behind.
scratch_parent=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_parent=/dev/shm; fi
finish() {
  local running
  running=$(jobs -p)
  [ -z "$running" ] || kill $running 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${scratch:-}" ]; then
    chmod -R u+rwX "$scratch" 2>/dev/null || true
    rm -rf "$scratch"
  fi
}
trap finish EXIT
trap 'finish; trap - INT EXIT; kill -INT $$' INT
trap 'finish; trap - TERM EXIT; kill -TERM $$' TERM
scratch=$(mktemp -d "$scratch_parent/zorbfuzz-run.XXXXXX")
export TMPDIR=$scratch
