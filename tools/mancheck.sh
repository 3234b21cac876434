#!/usr/bin/env bash
# Renders each manual page named with every groff warning on: for a terminal,
# as man shows it, and, where groff has its PostScript device, for print too,
# which also finds a font that does not exist.  Prints each page's warnings;
# exits 1 when a page warns or renders to nothing, and 77 (which the test
# suite counts as skipped) when groff is not installed.
set -uo pipefail

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (apt-get install groff-base): the manual pages are not checked"
  exit 77
fi
[ "$#" -gt 0 ] || { echo "usage: mancheck.sh PAGE..." >&2; exit 2; }

devices=utf8
groff -Tps -z </dev/null >/dev/null 2>&1 && devices="utf8 ps"

bad=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for page in "$@"; do
  for device in $devices; do
    text=$(groff -man -ww -T"$device" "$page" 2>"$errors")
    if [ -s "$errors" ]; then
      echo "$page ($device): groff warns:"
      cat "$errors"
      bad=1
    elif [ -z "$text" ]; then
      echo "$page ($device): renders to nothing"
      bad=1
    fi
  done
done
exit "$bad"
