# Removes what the last install from the build directory ZORB_BINARY_DIR put
# in place: every file its install_manifest.txt lists (under the DESTDIR
# that install_record.txt gives), then each directory of install_record.txt
# (those the installs made) that is empty by then.  Says what it removed and
# what it left; with no manifest it says so and succeeds.  The uninstall
# target runs it:
#
#   cmake -DZORB_BINARY_DIR=<build directory> -P cmake/uninstall.cmake
cmake_minimum_required(VERSION 3.20)

set(manifest "${ZORB_BINARY_DIR}/install_manifest.txt")
set(record "${ZORB_BINARY_DIR}/install_record.txt")
if(NOT EXISTS "${manifest}")
  message(STATUS "Nothing to uninstall: ${manifest} does not exist "
    "(nothing was installed from this build directory, or it was uninstalled)")
  return()
endif()

set(destdir "")
set(dirs "")
if(EXISTS "${record}")
  file(STRINGS "${record}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^destdir=(.*)")
      set(destdir "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^dir=(.+)")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

file(STRINGS "${manifest}" files)
set(removed 0)
foreach(file IN LISTS files)
  set(file "${destdir}${file}")
  if(IS_SYMLINK "${file}" OR (EXISTS "${file}" AND NOT IS_DIRECTORY "${file}"))
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "Could not remove ${file}")
    endif()
    message(STATUS "Removed ${file}")
    math(EXPR removed "${removed} + 1")
  elseif(IS_DIRECTORY "${file}")
    message(STATUS "Left ${file}: a directory now")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

# Deepest first, so that a directory the installs made inside another goes
# before it; rmdir removes only an empty one.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      message(STATUS "Left ${dir}/: not empty")
    else()
      message(STATUS "Removed ${dir}/")
    endif()
  endif()
endforeach()

file(REMOVE "${manifest}" "${record}")
message(STATUS "Uninstalled ${removed} files; ${manifest} is removed with them")
