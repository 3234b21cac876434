# Checks that what the build needs is installed (Debian).  As root it
# installs what is missing with apt-get.  Anyone else gets, when something
# is missing, its names and the one `sudo apt-get install` line with every
# package the calling script needs, on standard error, and the script stops
# there (exit 1): these scripts never run sudo, and never need root to build.
# Sourced by the build-and-run scripts (or run by tools/test.sh), which say
# with these what they need besides cmake, g++ and make:
#
#   ZORB_NEED_GTEST=1    the tests: GoogleTest, and groff for the manual pages
#   ZORB_NEED_CLANG=1    the fuzz targets: clang and its fuzzer runtime
#   ZORB_NEED_LLVM=1     the coverage report: llvm
#   ZORB_NEED_WINDOWS=1  the Windows cross build and Wine to run it
zorb_all=()
zorb_need=()
zorb_need_lean=()

# zorb_want [--lean] PACKAGE COMMAND...: the script needs PACKAGE, which is
# missing when COMMAND fails; a lean one is installed without the packages
# it recommends.
zorb_want() {
  local lean=0
  if [ "$1" = --lean ]; then lean=1; shift; fi
  local package=$1 p
  shift
  for p in "${zorb_all[@]}"; do [ "$p" = "$package" ] && return 0; done
  zorb_all+=("$package")
  if ! "$@" >/dev/null 2>&1; then
    if [ "$lean" = 1 ]; then zorb_need_lean+=("$package"); else zorb_need+=("$package"); fi
  fi
}

# The fuzzer runtime of the clang that is installed.
zorb_fuzzer_runtime() {
  ls "$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a
}

zorb_want cmake command -v cmake
zorb_want g++ command -v g++
zorb_want make command -v make
if [ "${ZORB_NEED_GTEST:-0}" = 1 ]; then
  zorb_want libgtest-dev test -f /usr/include/gtest/gtest.h
  zorb_want groff-base command -v groff
fi
if [ "${ZORB_NEED_CLANG:-0}" = 1 ]; then
  zorb_want clang command -v clang++
  zorb_want libclang-rt-14-dev zorb_fuzzer_runtime
fi
if [ "${ZORB_NEED_LLVM:-0}" = 1 ]; then
  zorb_want llvm command -v llvm-cov
fi
# The mingw-w64 x86_64 g++ of the posix thread model, Wine (on bookworm
# wine64 holds the 64-bit loader, wine the `wine` command that starts it),
# the GoogleTest sources for the cross build, and groff for the manual pages
# as text in the zip.
if [ "${ZORB_NEED_WINDOWS:-0}" = 1 ]; then
  zorb_want --lean g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
  zorb_want --lean binutils-mingw-w64-x86-64 command -v x86_64-w64-mingw32-objdump
  zorb_want --lean wine64 test -x /usr/lib/wine/wine64
  zorb_want --lean wine command -v wine
  zorb_want --lean googletest test -f /usr/src/googletest/CMakeLists.txt
  zorb_want --lean groff-base command -v groff
fi

zorb_missing=("${zorb_need[@]}" "${zorb_need_lean[@]}")
if [ "${#zorb_missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${zorb_missing[*]}; install what this needs with:" >&2
    echo "sudo apt-get install -y --no-install-recommends ${zorb_all[*]}" >&2
    exit 1
  fi
  echo "installing: ${zorb_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || exit
  if [ "${#zorb_need[@]}" -gt 0 ]; then
    apt-get install -y -qq "${zorb_need[@]}" >/dev/null || exit
  fi
  if [ "${#zorb_need_lean[@]}" -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${zorb_need_lean[@]}" >/dev/null || exit
  fi
fi
unset -f zorb_want zorb_fuzzer_runtime
