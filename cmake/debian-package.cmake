# SPDX-License-Identifier: GPL-2.0-or-later
# A Debian package of both modules for Debian's OBS app:
#   cmake --build --preset release --target package
# It installs the two module files where the app loads system plug-ins,
# /usr/lib/<multiarch>/obs-plugins/, and their data where it looks for those
# plug-ins' data, /usr/share/obs/obs-plugins/<module>/ (manifest.json and
# locale/*.ini), and nothing else: the modules' install rules put them there
# as the component "system", which a plain `cmake --install`
# (scripts/install.sh, the per-user folders) leaves out.

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(MORVASK_SYSTEM_PLUGIN_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/obs-plugins")
else()
  set(MORVASK_SYSTEM_PLUGIN_DIR "lib/obs-plugins")
endif()
set(MORVASK_SYSTEM_PLUGIN_DATA_DIR "share/obs/obs-plugins")

# The Debian package that holds the libobs the modules link: libobs0 for Debian's 29.
set(MORVASK_LIBOBS_PACKAGE libobs0)
get_target_property(_libobs_file OBS::libobs LOCATION)
find_program(MORVASK_DPKG_QUERY dpkg-query)
if(MORVASK_DPKG_QUERY AND _libobs_file)
  execute_process(COMMAND "${MORVASK_DPKG_QUERY}" -S "${_libobs_file}" OUTPUT_VARIABLE _libobs_owner
                  RESULT_VARIABLE _libobs_query ERROR_QUIET)
  if(_libobs_query EQUAL 0 AND _libobs_owner MATCHES "^([^:, ]+)")
    set(MORVASK_LIBOBS_PACKAGE "${CMAKE_MATCH_1}")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME obs-morvask)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_VENDOR Morvask)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Morvask developers <developers@morvask.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morvask plug-ins for OBS Studio: a redacting webcam filter and a redacted video source")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Two modules for the OBS app. The video filter Morvask direct filter (experimental)\n"
       "sends the picture of its source to the local direct controller and shows the\n"
       "redacted picture that comes back, or black while it has none. The input source\n"
       "Morvask Redacted Video shows the pictures of the local redacted stream server.")

# libc is found from the modules themselves; libobs is stated, since the modules' registration records need the
# major version they were built against and dpkg-shlibdeps would accept any libobs that has the symbols.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${MORVASK_LIBOBS_PACKAGE} (>= ${libobs_VERSION_MAJOR}.${libobs_VERSION_MINOR}.${libobs_VERSION_PATCH})")
set(CPACK_DEBIAN_PACKAGE_ENHANCES obs-studio)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};system;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${MORVASK_OUTPUT_ROOT}/package")
include(CPack)
