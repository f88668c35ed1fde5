# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# kiv(1) and kivd(1), made at build time from the programs' own --help and
# --version with help2man, and the hand-written sections beside their
# sources; kivd-scenario(5) from the sections of kivd/README.md that its
# frame names, with lowdown. Plain trees only, which are the ones installed.
if(NOT KIVC_SANITIZE STREQUAL "")
  return()
endif()

find_program(KIVC_HELP2MAN help2man)
if(NOT KIVC_HELP2MAN)
  message(FATAL_ERROR "help2man not found (Debian: help2man; scripts/setup.sh installs it)")
endif()

set(KIVC_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(KIVC_MAN_PAGES)
foreach(entry "kiv|cli|command-line client of the kivd daemon"
              "kivd|kivd|host reference daemon behind the kivd binder service")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 dir)
  list(GET entry 2 name)
  set(page ${KIVC_MAN_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVC_MAN_DIR}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/man.sh $<TARGET_FILE:${program}>
      ${PROJECT_SOURCE_DIR}/${dir}/${program}.h2m ${name} ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/${dir}/${program}.h2m
      ${PROJECT_SOURCE_DIR}/scripts/man.sh
    COMMENT "Man page ${program}(1)"
    VERBATIM)
  list(APPEND KIVC_MAN_PAGES ${page})
endforeach()
install(FILES ${KIVC_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

find_program(KIVC_LOWDOWN lowdown)
find_program(KIVC_PYTHON3 python3)
if(NOT KIVC_LOWDOWN OR NOT KIVC_PYTHON3)
  message(FATAL_ERROR "lowdown or python3 not found (Debian: lowdown python3; scripts/setup.sh installs them)")
endif()
set(page ${KIVC_MAN_DIR}/kivd-scenario.5)
set(frame ${PROJECT_SOURCE_DIR}/kivd/kivd-scenario.5.md)
add_custom_command(OUTPUT ${page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVC_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E env LOWDOWN=${KIVC_LOWDOWN}
    ${KIVC_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/readme_man.py
    ${frame} ${PROJECT_SOURCE_DIR}/kivd/README.md ${page} "libkivc ${PROJECT_VERSION}"
  DEPENDS ${frame} ${PROJECT_SOURCE_DIR}/kivd/README.md ${PROJECT_SOURCE_DIR}/scripts/readme_man.py
  COMMENT "Man page kivd-scenario(5)"
  VERBATIM)
install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
list(APPEND KIVC_MAN_PAGES ${page})

add_custom_target(man ALL DEPENDS ${KIVC_MAN_PAGES})
