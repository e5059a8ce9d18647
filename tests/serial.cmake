# The serial port and the POSIX platform layer beneath it, on real
# pseudo-terminals. Under Wine: the exception texts, and the classes on the
# real comm API, on a COM port that com_peer.py backs with a pty; one such
# test at a time, as Wine lets two programs open the same port.
if(WIN32)
  kivio_add_test(serial_exception_tests BASE kivio_serial
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial_exceptions_test.cpp)

  # kivio_add_com_test(NAME PORTS SOURCE LIBS...): run behind com_peer.py,
  # which backs PORTS (com5, or com5,com6 for a cable) with ptys.
  function(kivio_add_com_test name ports source)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/win/${source} ${KIVIO_TEST_MAIN})
    target_link_libraries(${name} PRIVATE GTest::gtest ${ARGN})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_SOURCE_DIR}/win/com_peer.py;${CMAKE_BINARY_DIR}/wine;${ports};${CMAKE_CROSSCOMPILING_EMULATOR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 60 RESOURCE_LOCK com5)
  endfunction()

  kivio_add_com_test(com_port_tests com5 com_port_test.cpp kivio_serial)
  # The EXTIO board at the far end of a null-modem cable from COM5 to COM6.
  kivio_add_com_test(extio_com_tests "com5,com6" extio_com_test.cpp
    kivio_core kivio_sim kivio_sim_extio kivio_log_capture kivio_fake_velmora)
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
