#!/usr/bin/env bash
# Checks that every include of the program's folders goes down the ladder
# host < zorbunit < store < driver, and inside driver down
# main > program > writer > catalogue, listing > notes > entry, run.  Inside host,
# the portable part (host/*) includes no system header and no system's
# folder (host/posix, host/windows): only that folder itself and the fault
# library do.  Prints each include that climbs; exits non-zero when there is
# one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

rank() {
  case "$1" in
    host/*) echo 1 ;;
    zorbunit/*) echo 2 ;;
    store/*) echo 3 ;;
    driver/entry.* | driver/run.*) echo 4 ;;
    driver/notes.*) echo 5 ;;
    driver/catalogue.* | driver/listing.*) echo 6 ;;
    driver/writer.*) echo 7 ;;
    driver/program.*) echo 8 ;;
    driver/main.*) echo 9 ;;
    *) echo 0 ;;
  esac
}

bad=0
# The headers of a system, which only a system's folder includes.
system_header='^(unistd|fcntl|dirent|poll|signal|termios|pthread|windows|io|direct|winbase|fileapi)\.h$|^sys/'
for file in host/*.h host/*.cc; do
  while read -r included; do
    if [[ "$included" =~ $system_header ]]; then
      echo "$file includes <$included>, a system's header"
      bad=1
    fi
  done < <(sed -n 's/^#include <\([^>]*\)>.*/\1/p' "$file")
done
for file in host/* host/*/* zorbunit/* store/* driver/*; do
  case "$file" in *.h | *.cc) ;; *) continue ;; esac
  while read -r included; do
    case "$included" in host/posix/* | host/windows/*)
      case "$file" in "${included%/*}"/* | host/faults/*) ;; *)
        echo "$file includes $included, a system's own"
        bad=1 ;;
      esac ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
for file in host/* host/*/* zorbunit/* store/* driver/*; do
  case "$file" in *.h | *.cc) ;; *) continue ;; esac
  from=$(rank "$file")
  while read -r included; do
    to=$(rank "$included")
    # A file may include its own header and what stands below it.
    if [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "${included%.*}" != "${file%.*}" ] &&
        [ "${file%%/*}" = driver ]; }; then
      echo "$file includes $included, above it"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
exit "$bad"
