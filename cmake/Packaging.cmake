# Installation rules, the pkg-config file, the CMake package and the Debian package.
# Included at the end of the top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANDREL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vandrel)
set(VANDREL_SUMMARY "H.264 transcoding library and command")

# Installed, the main library finds liborvane and dlopen()s libnvcuvenc.so.1 beside itself;
# the command finds the libraries in the library folder next to its own folder.
set_target_properties(vandrel PROPERTIES INSTALL_RPATH "\$ORIGIN")
file(RELATIVE_PATH _vandrel_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(vandrel_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${_vandrel_bin_to_lib}")

# The targets name their include folders by source path; an exported target must name the
# installed folder instead, so wrap what is there for the build tree only.
function(vandrel_export_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
vandrel_export_includes(vandrel)
vandrel_export_includes(orvane)

# Libraries a host links against: versioned files, soname links and development links.
install(TARGETS vandrel orvane EXPORT VandrelTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The encoder library is only ever dlopen()ed by its soname: no development link.
# It logs through liborvane, installed beside it.
set_target_properties(nvcuvenc PROPERTIES INSTALL_RPATH "\$ORIGIN")
install(TARGETS nvcuvenc LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS vandrel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vandrel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
# Only the logger interface: orvane's other headers serve our own tests.
install(FILES ${PROJECT_SOURCE_DIR}/orvane/include/orvane/ILogger.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane)

# CMake package: find_package(Vandrel) gives Vandrel::vandrel (and Vandrel::orvane).
install(EXPORT VandrelTargets NAMESPACE Vandrel:: DESTINATION ${VANDREL_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VandrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/VandrelConfig.cmake
  INSTALL_DESTINATION ${VANDREL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/VandrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/VandrelConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/VandrelConfigVersion.cmake
  DESTINATION ${VANDREL_CMAKE_INSTALL_DIR})

# pkg-config file, written at install time with the prefix then in force.
set(VANDREL_PC_PREFIX "@VANDREL_PC_PREFIX@")  # kept for the install-time pass
configure_file(${CMAKE_CURRENT_LIST_DIR}/vandrel.pc.in
  ${CMAKE_BINARY_DIR}/packaging/vandrel.pc.in @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/InstallPkgConfig.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/packaging/InstallPkgConfig.cmake)

# Debian package: `cpack` in the build folder writes vandrel_<version>_<arch>.deb.
set(VANDREL_PACKAGE_MAINTAINER "Vandrel developers <vandrel-dev@localhost>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vandrel developers")
set(CPACK_PACKAGE_CONTACT "${VANDREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VANDREL_SUMMARY}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Vandrel turns one video file into an H.264 file (MP4, Matroska or FLV) on a worker\n"
  "thread of its own while the host polls progress and status. The package holds\n"
  "libvandrel, its encoder and logging libraries, the public headers, pkg-config and\n"
  "CMake files, and the vandrel command.")
# Staged through DESTDIR with the final prefix, so that install-time code (vandrel.pc)
# sees /usr rather than the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Named here rather than found by dpkg-shlibdeps: libvandrel dlopen()s FFmpeg, so no tool
# sees those libraries in the binaries. Debian names each runtime package after the library
# and its soname major, the one this build compiled against (libavformat59, ...).
set(_vandrel_depends "libc6 (>= 2.34)" "libstdc++6 (>= 11)" "libgcc-s1 (>= 3.0)")
foreach(lib avformat avcodec avutil swscale avfilter)
  string(REGEX MATCH "^[0-9]+" _major "${FFMPEG_lib${lib}_VERSION}")
  list(APPEND _vandrel_depends "lib${lib}${_major}")
endforeach()
# libavcodec's H.264 encoder, which the encoder library needs: "0.164.3095" is libx264-164.
pkg_check_modules(VANDREL_X264 QUIET x264)
if(VANDREL_X264_VERSION MATCHES "^0\\.([0-9]+)")
  list(APPEND _vandrel_depends "libx264-${CMAKE_MATCH_1}")
endif()
list(JOIN _vandrel_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
include(CPack)
