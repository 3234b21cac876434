#!/usr/bin/env bash
# Runs every example command of the manual pages named and compares what it
# prints with what the page shows, so that the pages cannot drift from the
# programs.
#
#   manexamples.sh SOURCEDIR ZORBJOIN ZORBDUMP ZORBGEN PAGE...
#
# An example is a line of an .EX block that begins with "$ "; the lines after
# it, up to the next such line or the end of the block, are what it prints:
# standard output and standard error together, blanks at the ends of lines
# not counted.  In them a text in italics stands for what differs from run to
# run (a full path) and matches any text.  Each example must end with status
# 0 (one that shows a failure echoes its status).
#
# The examples of a page run one after the other, each by bash with standard
# input empty, from a fresh directory that holds examples/examples.desc as the
# top of the source tree does, with HOME a fresh directory, LC_ALL=C and the
# three programs first on PATH; a "cd" holds for the examples after it.  The
# lines of a block behind the comment line
#     .\" file NAME
# are written to the file NAME there before the first example of the page
# runs.  Prints each example that does not show what it prints, and exits 1
# when there is one.
set -uo pipefail

[ "$#" -ge 5 ] || { echo "usage: manexamples.sh SOURCEDIR ZORBJOIN ZORBDUMP ZORBGEN PAGE..." >&2; exit 2; }
source_dir=$1 zorbjoin=$2 zorbdump=$3 zorbgen=$4
shift 4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The examples of a page as records, one a line: "F<TAB>name" starts a file,
# "f<TAB>line" is a line of it, "C<TAB>command" is an example and
# "O<TAB>line" a line it prints.  Escapes are read as groff reads them; an
# italic text in a shown line is put between the bytes 1 and 2.
records() {
  awk '
    function text(line,    out, c, i, name) {
      out = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c != "\\") { out = out c; continue }
        c = substr(line, ++i, 1)
        if (c == "-") out = out "-"
        else if (c == "e") out = out "\\"
        else if (c == "&") out = out ""
        else if (c == " ") out = out " "
        else if (c == "(") {
          name = substr(line, i + 1, 2); i += 2
          if (name == "dq") out = out "\""
          else if (name == "aq") out = out "\047"
          else bad(line)
        } else if (c == "f") {
          c = substr(line, ++i, 1)
          if (c == "I") { out = out "\001"; italic = 1 }
          else if (c == "P" || c == "R" || c == "B") { if (italic) out = out "\002"; italic = 0 }
          else bad(line)
        } else bad(line)
      }
      return out
    }
    function bad(line) {
      printf "%s:%d: an escape the test does not read: %s\n", FILENAME, FNR, line > "/dev/stderr"
      failed = 1
    }
    /^\.\\" file / { file = $3; next }
    /^\.EX/ { inblock = 1; command = 0; italic = 0
              if (file != "") { print "F\t" file; infile = 1; file = "" }
              next }
    /^\.EE/ { inblock = 0; infile = 0; next }
    !inblock || /^\.\\"/ { next }
    infile { print "f\t" text($0); next }
    /^\$ / { print "C\t" text(substr($0, 3)); command = 1; next }
    command { line = text($0); sub(/[ \t]+$/, "", line); print "O\t" line }
    END { exit failed }
  ' "$1"
}

# The shell pattern of a shown line: its text as it is, each italic text any
# text of one character or more.
pattern() {
  local line=$1 out="" c italic=0 i
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    case $c in
      $'\001') italic=1; out+='?*' ;;
      $'\002') italic=0 ;;
      [[:alnum:]]) [ "$italic" = 1 ] || out+=$c ;;
      *) [ "$italic" = 1 ] || out+="\\$c" ;;
    esac
  done
  printf '%s' "$out"
}

failures=0
page_name=
cwd=
command=
shown=()

# Runs the example in `command` from `cwd` and compares what it prints with
# `shown`.
run_example() {
  local out=$scratch/out here=$scratch/here status
  (cd "$cwd" && HOME=$scratch/home PATH=$scratch/bin:$PATH LC_ALL=C \
     bash -c "$command"$'\n''status=$?; pwd >"$0"; exit $status' "$here" </dev/null) >"$out" 2>&1
  status=$?
  [ -s "$here" ] && cwd=$(cat "$here")
  rm -f "$here"
  local printed=()
  mapfile -t printed < <(sed 's/[[:space:]]*$//' "$out")
  # The shown lines as the page has them, but those that match the line
  # printed in their place as that line, so that a difference shows alone.
  local same=1 i matched=()
  [ "$status" -eq 0 ] || same=0
  [ "${#printed[@]}" -eq "${#shown[@]}" ] || same=0
  for ((i = 0; i < ${#shown[@]}; i++)); do
    # shellcheck disable=SC2053 # the right side is a pattern
    if [ "$i" -lt "${#printed[@]}" ] && [[ ${printed[i]} == $(pattern "${shown[i]}") ]]; then
      matched+=("${printed[i]}")
    else
      matched+=("$(printf '%s' "${shown[i]}" | tr '\001\002' '<>')")
      same=0
    fi
  done
  if [ "$same" = 0 ]; then
    echo "$page_name: \$ $command"
    echo "  exit status $status; the page shows (<), the example prints (>):"
    diff <(printf '%s\n' "${matched[@]}") <(printf '%s\n' "${printed[@]}") | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}

for page in "$@"; do
  page_name=$(basename "$page")
  list=$scratch/records
  records "$page" >"$list" || { failures=$((failures + 1)); continue; }
  rm -rf "${scratch:?}/top" "${scratch:?}/home" "${scratch:?}/bin"
  mkdir -p "$scratch/top/examples" "$scratch/home" "$scratch/bin"
  cp "$source_dir/examples/examples.desc" "$scratch/top/examples/"
  ln -s "$zorbjoin" "$scratch/bin/zorbjoin"
  ln -s "$zorbdump" "$scratch/bin/zorbdump"
  ln -s "$zorbgen" "$scratch/bin/zorbgen"
  cwd=$scratch/top
  examples=0
  # The files first, then the examples in order.
  target=
  while IFS=$'\t' read -r kind line; do
    case $kind in
      F) target=$cwd/$line; : >"$target" ;;
      f) printf '%s\n' "$line" >>"$target" ;;
    esac
  done <"$list"
  command=
  while IFS=$'\t' read -r kind line; do
    case $kind in
      C)
        [ -z "$command" ] || run_example
        command=$line shown=() examples=$((examples + 1)) ;;
      O) shown+=("$line") ;;
    esac
  done <"$list"
  [ -z "$command" ] || run_example
  if [ "$examples" -eq 0 ]; then
    echo "$page_name: no example found"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || { echo "examples that do not show what they print: $failures"; exit 1; }
