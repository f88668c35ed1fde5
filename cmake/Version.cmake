# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# The version is written once, as KIVC_VERSION_MAJOR, _MINOR and _PATCH in
# include/kivc/kivc.h, where a build from the sources alone (Android.bp) and
# every program that includes the header find it. This reads it from there
# into KIVC_HEADER_VERSION, for project() and all that follows from it.
set(_kivc_header ${CMAKE_CURRENT_LIST_DIR}/../include/kivc/kivc.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kivc_header})
set(KIVC_HEADER_VERSION)
foreach(part MAJOR MINOR PATCH)
  # Decimal without a leading zero, which the C preprocessor reads as octal.
  file(STRINGS ${_kivc_header} _kivc_line REGEX "^#define KIVC_VERSION_${part} ")
  if(NOT _kivc_line MATCHES "^#define KIVC_VERSION_${part} +(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "${_kivc_header}: expected one line '#define KIVC_VERSION_${part} N', "
      "N decimal without leading zeros; found '${_kivc_line}'")
  endif()
  if(NOT part STREQUAL "MAJOR" AND CMAKE_MATCH_1 GREATER 99)
    message(FATAL_ERROR "${_kivc_header}: KIVC_VERSION_${part} must stay below 100, so that "
      "KIVC_VERSION (MAJOR * 10000 + MINOR * 100 + PATCH) stays unambiguous")
  endif()
  list(APPEND KIVC_HEADER_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN KIVC_HEADER_VERSION "." KIVC_HEADER_VERSION)
unset(_kivc_header)
unset(_kivc_line)
