# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Finds Debian's host builds of Android's libutils and liblog
# (android-libutils-dev, android-liblog-dev) and defines
# android::utils and android::log.
find_path(AndroidPlatform_INCLUDE_DIR utils/String16.h PATH_SUFFIXES android)
find_library(AndroidPlatform_UTILS_LIBRARY utils PATH_SUFFIXES android)
find_library(AndroidPlatform_LOG_LIBRARY log PATH_SUFFIXES android)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(AndroidPlatform
  REQUIRED_VARS AndroidPlatform_INCLUDE_DIR AndroidPlatform_UTILS_LIBRARY AndroidPlatform_LOG_LIBRARY)

if(AndroidPlatform_FOUND)
  get_filename_component(AndroidPlatform_LIBRARY_DIR ${AndroidPlatform_UTILS_LIBRARY} DIRECTORY)
  if(NOT TARGET android::log)
    add_library(android::log SHARED IMPORTED)
    set_target_properties(android::log PROPERTIES
      IMPORTED_LOCATION ${AndroidPlatform_LOG_LIBRARY}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${AndroidPlatform_INCLUDE_DIR}
      INTERFACE_INCLUDE_DIRECTORIES ${AndroidPlatform_INCLUDE_DIR})
  endif()
  if(NOT TARGET android::utils)
    add_library(android::utils SHARED IMPORTED)
    set_target_properties(android::utils PROPERTIES
      IMPORTED_LOCATION ${AndroidPlatform_UTILS_LIBRARY}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${AndroidPlatform_INCLUDE_DIR}
      INTERFACE_INCLUDE_DIRECTORIES ${AndroidPlatform_INCLUDE_DIR}
      INTERFACE_LINK_LIBRARIES android::log)
  endif()
endif()
