# The Windows side of the tests: GoogleTest built for the target from
# Debian's sources, the test programs' own main(), and the export check of
# each DLL, which runs on the build machine.

# Each DLL exports exactly the six entry points and imports nothing beyond
# system DLLs, the host's velmora.dll and libusb0.dll.
add_test(NAME WindowsDll.ExportsAndImports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win/check_dll.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:kivio>)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

# It defines the GTest:: names itself.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(KIVIO_TEST_MAIN ${CMAKE_CURRENT_SOURCE_DIR}/win/wine_main.cpp)
set(KIVIO_GTEST_MAIN GTest::gtest)
