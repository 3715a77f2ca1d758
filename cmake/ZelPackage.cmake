# The package files of the library (CMake package zel, pkg-config module zel)
# and the Debian packages CPack makes of the install components.
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zel)
install(EXPORT zelTargets NAMESPACE zel:: DESTINATION ${ZEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/zelConfig.cmake INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zelConfig.cmake
              ${PROJECT_BINARY_DIR}/package/zelConfigVersion.cmake
        DESTINATION ${ZEL_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so an install under any
# --prefix (or DESTDIR) works without configuring again.
set(ZEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${ZEL_PC_DIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH zel_up /zel_root/${ZEL_PC_DIR} /zel_root)
  string(REGEX REPLACE "/$" "" zel_up "${zel_up}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_up}")
  set(ZEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ZEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(ZEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zel.pc.in ${PROJECT_BINARY_DIR}/package/zel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zel.pc DESTINATION ${ZEL_PC_DIR} COMPONENT dev)

# Programs whose folders are being reworked by others get their install
# rules here; the rest carry their own.
if(TARGET zeltool)
  install(TARGETS zeltool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/zeltool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
endif()
# The plug-in lives in a folder of its own, with the window-system library
# it loads beside it.
if(TARGET npzelview AND TARGET zelwin)
  set_target_properties(npzelview zelwin PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS npzelview zelwin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/npzelview
    COMPONENT plugin NAMELINK_SKIP)
endif()

# The examples (buildable on their own against the installed package) and
# the documentation of the format and the API.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/encode.c
  ${PROJECT_SOURCE_DIR}/examples/decode.c
  ${PROJECT_SOURCE_DIR}/examples/progressive.c
  ${PROJECT_SOURCE_DIR}/examples/lowlevel.c
  ${PROJECT_SOURCE_DIR}/examples/quickstart.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/format.md ${PROJECT_SOURCE_DIR}/docs/api.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

# --- Debian packages: one per component (cpack -G DEB in the build folder) ---
# Inside another project, its own packaging decides.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel)
set(CPACK_PACKAGE_VENDOR "The ZEL developers")
set(CPACK_PACKAGE_CONTACT "The ZEL developers <zel@example.org>")
set(CPACK_PACKAGE_VERSION ${zel_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Progressive wavelet image codec")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${zel_HOMEPAGE_URL}")
# dpkg-shlibdeps finds the system libraries' packages; our own library is
# found in the build tree and its package is named through the component
# dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(zel_lib_dir wavelet BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zel_lib_dir})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(zel_sover ${zel_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libwavelet${zel_sover})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libwavelet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zel-tools)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME wavelet)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME browser-plugin-zel)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_VIEWERS_PACKAGE_NAME zel-viewers)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "ZEL codec library: libwavelet.so, the image-level API zel.h and the low-level wavelet.h")
set(CPACK_COMPONENT_DEV_DESCRIPTION "ZEL codec library, development files: headers, pkg-config module, CMake package, examples and documentation")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "ZEL command-line programs: zeltool (raw channel files) and their manual pages")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "wavelet, the ZEL desktop compressor and viewer (Qt 6)")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "npzelview, the NPAPI browser plug-in that shows ZEL images while they download")
set(CPACK_COMPONENT_VIEWERS_DESCRIPTION "ZEL support for image viewers: Qt image-format plug-in, gdk-pixbuf loader, MIME type, thumbnailer")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "ZEL for Python 3")

# Only the components that something installs become packages.
get_cmake_property(zel_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(c runtime dev tools desktop plugin viewers python)
  if(c IN_LIST zel_components)
    list(APPEND CPACK_COMPONENTS_ALL ${c})
  endif()
endforeach()

include(CPack)
foreach(c dev tools desktop viewers python)
  if(c IN_LIST CPACK_COMPONENTS_ALL)
    cpack_add_component(${c} DEPENDS runtime)
  endif()
endforeach()
cpack_add_component(runtime REQUIRED)
if(plugin IN_LIST CPACK_COMPONENTS_ALL)
  cpack_add_component(plugin)
endif()
