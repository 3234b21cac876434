#!/usr/bin/env bash
# Installs what the Windows cross build and its test runs need when it is
# missing (Debian bookworm): the mingw-w64 x86_64 g++ of the posix thread
# model, Wine (64-bit) and the GoogleTest sources (/usr/src/googletest).
# Then prepares a Wine prefix headless and quietly and prints how long its
# first start took.
#
#   tools/windows-deps.sh [WINEPREFIX]     default: build/wine-prefix
#
# As root it installs with apt-get; otherwise, when something is missing, it
# prints the one `sudo apt-get install ...` line and exits 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${WINEPREFIX:-$root/build/wine-prefix}}

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || need+=(binutils-mingw-w64-x86-64)
# bookworm: wine64 holds the 64-bit loader, wine the `wine` command that
# starts it.
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
command -v wine >/dev/null 2>&1 || need+=(wine)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
# The zip holds the manual pages rendered to text.
command -v groff >/dev/null 2>&1 || need+=(groff-base)

if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing; run:"
    echo "sudo apt-get install -y --no-install-recommends ${need[*]}"
    exit 1
  fi
  echo "installing: ${need[*]}"
  start=$(date +%s)
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  echo "installed in $(( $(date +%s) - start ))s"
fi

# The prefix: no display, no debug output, no mono/gecko installer dialogs.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  start=$EPOCHREALTIME
  wineboot -i >/dev/null 2>&1 || { echo "wineboot -i failed in $WINEPREFIX" >&2; exit 1; }
  wineserver -w
  awk -v a="$start" -v b="$EPOCHREALTIME" -v p="$WINEPREFIX" \
    'BEGIN { printf "wine prefix %s made in %.1fs\n", p, b - a }'
fi
