# GoogleTest for a cross build: gtest and gtest_main built from Debian's
# sources (package googletest, /usr/src/googletest) with the build's own
# toolchain, as the targets GTest::gtest and GTest::gtest_main, and
# find_package(GTest) answered by them, so the test CMake code is the same
# as in a native build. Does nothing in a native build.
#
# Either include it before the folder that calls find_package(GTest):
#   include(cmake/gtest-mingw.cmake)
# or, with no CMakeLists.txt changed, have CMake include it after project():
#   cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DCMAKE_PROJECT_INCLUDE=/abs/path/cmake/gtest-mingw.cmake
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

set(GTEST_MINGW_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS "${GTEST_MINGW_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources in ${GTEST_MINGW_SOURCE_DIR} "
    "(tools/windows-deps.sh installs package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Only what the tests link is built; googletest's own project() and
# enable_testing() add no test.
add_subdirectory("${GTEST_MINGW_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_gtest-mingw" EXCLUDE_FROM_ALL)

# googletest defines GTest::gtest and GTest::gtest_main as aliases; a config
# file that finds them answers find_package(GTest) (FindGTest asks for the
# config package first).
set(_gtest_config_dir "${CMAKE_BINARY_DIR}/_gtest-mingw-config")
file(WRITE "${_gtest_config_dir}/GTestConfig.cmake" [=[
if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "gtest-mingw.cmake did not define GTest::gtest")
endif()
]=])
get_directory_property(_gtest_version DIRECTORY "${GTEST_MINGW_SOURCE_DIR}"
  DEFINITION GOOGLETEST_VERSION)
file(WRITE "${_gtest_config_dir}/GTestConfigVersion.cmake" "
set(PACKAGE_VERSION ${_gtest_version})
set(PACKAGE_VERSION_COMPATIBLE TRUE)
if(PACKAGE_FIND_VERSION STREQUAL \"\" OR PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
")
set(GTest_DIR "${_gtest_config_dir}" CACHE PATH "GTest config of the cross build" FORCE)
