# Toolchain for a native 64-bit Windows build with Debian's mingw-w64 cross
# compilers, whose programs and tests run here under Wine:
#
#   tools/windows-deps.sh                 # compilers, Wine, GoogleTest sources
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DCMAKE_PROJECT_INCLUDE=cmake/gtest-mingw.cmake
#   cmake --build build-win && ctest --test-dir build-win
#
# The compilers are those of the posix thread model (std::thread, std::mutex
# and std::condition_variable work), and everything is linked statically:
# libgcc, libstdc++ and winpthread go into the .exe, which then needs only
# the DLLs of Windows itself.
#
# Every program that the build or ctest runs goes through Wine, by the script
# wine-run.sh that this file writes into the build directory (usable by hand
# too: build-win/wine-run.sh build-win/x.exe ARGS), with the prefix
# WINDOWS_WINEPREFIX (default: $WINEPREFIX, else wine-prefix in the build
# directory; made here at configure time when it is missing), no display, no
# debug output and no mono or gecko installer dialogs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)

# The posix thread model variants where Debian has them, else the default
# ones (which on Debian are the win32 thread model: no std::thread).
find_program(CMAKE_C_COMPILER NAMES ${_mingw}-gcc-posix ${_mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_mingw}-g++-posix ${_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_mingw}-windres)
find_program(CMAKE_AR NAMES ${_mingw}-ar)
find_program(CMAKE_RANLIB NAMES ${_mingw}-ranlib)

# Headers, libraries and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs on a bare Windows 10/11.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Windows 10 and later (_WIN32_WINNT_WIN10).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Wine: bookworm's `wine` (package wine) starts the 64-bit loader of package
# wine64 (/usr/lib/wine/wine64, not on PATH); other releases have `wine64`.
find_program(WINDOWS_WINE NAMES wine wine-stable wine64 PATHS /usr/lib/wine)
if(NOT WINDOWS_WINE)
  message(WARNING "no wine found (tools/windows-deps.sh installs it): the build's "
    "test discovery and ctest cannot run the .exe files")
  return()
endif()
get_filename_component(_wine_dir "${WINDOWS_WINE}" DIRECTORY)
find_program(WINDOWS_WINEBOOT NAMES wineboot wineboot-stable HINTS "${_wine_dir}")
find_program(WINDOWS_WINESERVER NAMES wineserver wineserver-stable HINTS "${_wine_dir}" REQUIRED)

# The prefix and the runner script live in the top build directory; the
# try_compile projects get the same ones.
if(NOT DEFINED WINDOWS_WINEPREFIX)
  if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
    set(WINDOWS_WINEPREFIX "$ENV{WINEPREFIX}")
  else()
    set(WINDOWS_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  endif()
endif()
if(NOT DEFINED WINDOWS_WINE_RUN)
  set(WINDOWS_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run.sh")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDOWS_WINEPREFIX WINDOWS_WINE_RUN)

get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile)
  # The runner starts the wineserver, and Wine's background processes
  # (services.exe and the like) with a first no-op program, detached from the
  # caller's output: else they hold ctest's output pipe, and so the test,
  # open until the wineserver ends, 3 s after each test process. The server
  # stays 30 s after its last process. Needs flock (util-linux).
  file(WRITE "${WINDOWS_WINE_RUN}" "#!/bin/sh
# Runs a Windows program under Wine (written by cmake/mingw-w64.cmake).
export WINEPREFIX='${WINDOWS_WINEPREFIX}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY
# Wine reads the arguments, file names and output of the Linux side in the
# Linux locale's character set: with LANG unset or C, UTF-8 arguments arrive
# mangled.
export LC_ALL=C.UTF-8
# One at a time: of runs started together, only the first starts them.
(
  flock 9
  if '${WINDOWS_WINESERVER}' -p30 </dev/null >/dev/null 2>&1 9>&-; then
    '${WINDOWS_WINE}' cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>\"$WINEPREFIX/wine-run.lock\"
exec '${WINDOWS_WINE}' \"$@\"
")
  file(CHMOD "${WINDOWS_WINE_RUN}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # Made once, before any test runs, so that parallel test processes do not
  # each wait for a first start of their own.
  if(WINDOWS_WINEBOOT AND NOT EXISTS "${WINDOWS_WINEPREFIX}/system.reg")
    message(STATUS "Making the Wine prefix ${WINDOWS_WINEPREFIX}")
    file(MAKE_DIRECTORY "${WINDOWS_WINEPREFIX}")
    execute_process(COMMAND /usr/bin/env WINEPREFIX=${WINDOWS_WINEPREFIX} WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" DISPLAY= ${WINDOWS_WINEBOOT} -i
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(WARNING "wineboot -i in ${WINDOWS_WINEPREFIX} failed: ${_rc}")
    endif()
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${WINDOWS_WINE_RUN}")
