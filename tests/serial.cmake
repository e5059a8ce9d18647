# The serial port and the POSIX platform layer beneath it, on real
# pseudo-terminals. Under Wine: the exception texts, and the classes on the
# real comm API, on a COM port that com_peer.py backs with a pty; one such
# test at a time, as Wine lets two programs open the same port.
if(WIN32)
  kivio_add_test(serial_exception_tests BASE kivio_serial
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial_exceptions_test.cpp)
  add_executable(com_port_tests ${CMAKE_CURRENT_SOURCE_DIR}/win/com_port_test.cpp ${KIVIO_TEST_MAIN})
  target_link_libraries(com_port_tests PRIVATE kivio_serial GTest::gtest)
  set_target_properties(com_port_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_SOURCE_DIR}/win/com_peer.py;${CMAKE_BINARY_DIR}/wine;com5;${CMAKE_CROSSCOMPILING_EMULATOR}")
  gtest_discover_tests(com_port_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 RESOURCE_LOCK com5)
  return()
endif()
kivio_add_test(serial_tests BASE kivio_serial
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_line_speed.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_exceptions_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_port_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_transfer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/serial_platform_test.cpp
  LIBS util)
