# What `cmake --install` lays out on Linux: the library with its versioned
# SONAME, the header, the test menu and its labels, kivio-replay, a
# pkg-config file, a CMake package, the udev rule for the boards, the
# Wireshark dissector, and the licence, the changes and the operator's guide. Nothing stands in for the host's input library: the
# library finds the host's at run time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kivio EXPORT kivioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kivio.h ${PROJECT_BINARY_DIR}/include/kivio_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kivio-testmenu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Beside the test menu, which hands it the replays of several host threads.
install(TARGETS kivio-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kivio-testmenu-sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kivio)
install(FILES ${PROJECT_SOURCE_DIR}/tools/testmenu/labels/two-player.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kivio/labels)
# udev's own folder: under the prefix for a tree unpacked anywhere, the
# system's /lib/udev/rules.d for the Debian package.
set(KIVIO_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Folder of the udev rule (absolute, or under the prefix)")
install(FILES ${KIVIO_UDEV_RULES} DESTINATION ${KIVIO_UDEV_RULES_DIR})
# The Wireshark dissector: in the kit's own share/ for a tree unpacked
# anywhere; the Debian package puts it where Wireshark finds Lua plugins.
set(KIVIO_WIRESHARK_DIR ${CMAKE_INSTALL_DATADIR}/kivio/wireshark CACHE STRING
  "Folder of the Wireshark Lua dissector (absolute, or under the prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kivio.lua DESTINATION ${KIVIO_WIRESHARK_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/operator.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package files find the rest from where they lie, so the install can be
# moved (a tarball unpacked anywhere).
file(RELATIVE_PATH KIVIO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kivio.pc.in ${PROJECT_BINARY_DIR}/kivio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kivio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(KIVIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivio)
install(EXPORT kivioTargets NAMESPACE kivio:: DESTINATION ${KIVIO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivioConfig.cmake INSTALL_DESTINATION ${KIVIO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivioConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivioConfig.cmake ${PROJECT_BINARY_DIR}/kivioConfigVersion.cmake
  DESTINATION ${KIVIO_CMAKE_DIR})
