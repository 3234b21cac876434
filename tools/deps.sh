# Installs what the build needs when it is missing (Debian, as root).
# Sourced by the build-and-run scripts.
zorb_need=()
command -v cmake >/dev/null 2>&1 || zorb_need+=(cmake)
command -v g++ >/dev/null 2>&1 || zorb_need+=(g++)
command -v make >/dev/null 2>&1 || zorb_need+=(make)
if [ "${ZORB_NEED_GTEST:-0}" = 1 ] && [ ! -f /usr/include/gtest/gtest.h ]; then
  zorb_need+=(libgtest-dev)
fi
# The tests render the manual pages with groff.
if [ "${ZORB_NEED_GTEST:-0}" = 1 ] && ! command -v groff >/dev/null 2>&1; then
  zorb_need+=(groff-base)
fi
# The fuzz targets: clang and its fuzzer runtime; the coverage report: llvm.
if [ "${ZORB_NEED_CLANG:-0}" = 1 ]; then
  command -v clang++ >/dev/null 2>&1 || zorb_need+=(clang)
  if ! ls "$(clang++ -print-resource-dir 2>/dev/null)"/lib/linux/libclang_rt.fuzzer-*.a \
      >/dev/null 2>&1; then
    zorb_need+=(libclang-rt-14-dev)
  fi
fi
if [ "${ZORB_NEED_LLVM:-0}" = 1 ] && ! command -v llvm-cov >/dev/null 2>&1; then
  zorb_need+=(llvm)
fi
if [ "${#zorb_need[@]}" -gt 0 ]; then
  echo "installing: ${zorb_need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${zorb_need[@]}" >/dev/null
fi
