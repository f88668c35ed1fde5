# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# make install: the library, the host binder layer, their headers, kivd and
# kiv, kivd's example scenarios, the test kit, pkg-config files and a CMake
# package (find_package(kivc) gives kivc::kivc, kivc::binder and
# kivc::testkit). The man pages: Man.cmake.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivc)

# Installed programs and libraries find each other relative to the prefix,
# and Debian's libutils/liblog in their private directory, which the dynamic
# loader does not search.
set_target_properties(kivc binder kivc_testkit PROPERTIES
  INSTALL_RPATH "$ORIGIN;${AndroidPlatform_LIBRARY_DIR}")
set_target_properties(kivd kiv PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};${AndroidPlatform_LIBRARY_DIR}")

install(TARGETS kivc binder kivc_testkit EXPORT kivcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kivd kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The example scenarios of kivd-scenario(5).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kivd/scenarios/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kivc/scenarios FILES_MATCHING PATTERN "*.scenario")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kivc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
# The C++ headers of kivc include <binder/IInterface.h>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostbinder/include/binder
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# pkg-config: the prefix is the one given to cmake --install, known only
# when installing.
set(KIVC_PC_PREFIX "@KIVC_INSTALL_PREFIX@")
foreach(pc libkivc libkivc-testkit)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "
    set(KIVC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
  ")
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(EXPORT kivcTargets NAMESPACE kivc:: DESTINATION ${KIVC_CMAKE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivcConfig.cmake @ONLY)
# A 0.x minor version may change the interface, a later one only a major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KIVC_COMPATIBILITY SameMinorVersion)
else()
  set(KIVC_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivcConfigVersion.cmake
  COMPATIBILITY ${KIVC_COMPATIBILITY})
install(FILES
  ${PROJECT_BINARY_DIR}/kivcConfig.cmake
  ${PROJECT_BINARY_DIR}/kivcConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/FindAndroidPlatform.cmake
  DESTINATION ${KIVC_CMAKE_DIR})
