#!/usr/bin/env bash
# Checks that what the Windows cross build and its test runs need is
# installed (Debian bookworm): the mingw-w64 x86_64 g++ of the posix thread
# model, Wine (64-bit) and the GoogleTest sources (/usr/src/googletest); as
# tools/deps.sh does, as root it installs what is missing, and anyone else
# gets the one `sudo apt-get install ...` line and exit 1.  Then prepares a
# Wine prefix headless and quietly and prints how long its first start took.
#
#   tools/windows-deps.sh [WINEPREFIX]     default: build/wine-prefix
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${WINEPREFIX:-$root/build/wine-prefix}}

ZORB_NEED_WINDOWS=1 . "$root/tools/deps.sh"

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
