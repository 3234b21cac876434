# Installs what the build needs when it is missing (Debian, as root).
# Sourced by the build-and-run scripts.
zorb_need=()
command -v cmake >/dev/null 2>&1 || zorb_need+=(cmake)
command -v g++ >/dev/null 2>&1 || zorb_need+=(g++)
command -v make >/dev/null 2>&1 || zorb_need+=(make)
if [ "${ZORB_NEED_GTEST:-0}" = 1 ] && [ ! -f /usr/include/gtest/gtest.h ]; then
  zorb_need+=(libgtest-dev)
fi
if [ "${#zorb_need[@]}" -gt 0 ]; then
  echo "installing: ${zorb_need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${zorb_need[@]}" >/dev/null
fi
