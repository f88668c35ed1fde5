# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# make valgrind: the direct, timed and event-callback test programs under
# memcheck, one test per process (scripts/valgrind.sh). Plain trees only:
# valgrind cannot run sanitized programs.
if(NOT KIVC_SANITIZE STREQUAL "")
  return()
endif()

set(KIVC_VALGRIND_PROGRAMS)
foreach(dir direct timed events)
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${dir}/CMakeLists.txt)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND KIVC_VALGRIND_PROGRAMS ${target})
        # gtest programs run test by test; others run once, whole.
        get_target_property(libs ${target} LINK_LIBRARIES)
        if(libs MATCHES "GTest::")
          list(APPEND KIVC_VALGRIND_LINES "gtest $<TARGET_FILE:${target}>")
        else()
          list(APPEND KIVC_VALGRIND_LINES "whole $<TARGET_FILE:${target}>")
        endif()
      endif()
    endforeach()
  endif()
endforeach()

set(KIVC_VALGRIND_LIST ${PROJECT_BINARY_DIR}/valgrind-programs.txt)
list(JOIN KIVC_VALGRIND_LINES "\n" _lines)
file(GENERATE OUTPUT ${KIVC_VALGRIND_LIST} CONTENT "${_lines}\n")

add_custom_target(valgrind
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/valgrind.sh ${KIVC_VALGRIND_LIST}
  USES_TERMINAL
  COMMENT "Direct, timed and event-callback tests under valgrind")
add_dependencies(valgrind ${KIVC_VALGRIND_PROGRAMS} kivd)
