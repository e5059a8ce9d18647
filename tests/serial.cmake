# The serial port and the POSIX platform layer beneath it, on real
# pseudo-terminals. Under Wine the serial classes have suites of their own.
if(WIN32)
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
