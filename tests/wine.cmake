# kivio.dll as a host loads it, run under Wine: against the simulated boards
# behind the stand-in libusb0.dll, and in a folder without libusb0.dll.
if(NOT WIN32)
  return()
endif()

function(kivio_add_dll_test name source)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/win/${source} ${KIVIO_TEST_MAIN})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest kivio_log_capture ${ARGN})
  add_dependencies(${name} kivio velmora_standin)
endfunction()

kivio_add_dll_test(dll_host_tests dll_host_test.cpp kivio_sim)
gtest_discover_tests(dll_host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

set(without_libusb ${CMAKE_BINARY_DIR}/bin/without-libusb)
kivio_add_dll_test(missing_usb_tests missing_usb_test.cpp)
set_target_properties(missing_usb_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${without_libusb})
add_custom_command(TARGET missing_usb_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivio> $<TARGET_FILE:velmora_standin> ${without_libusb})
gtest_discover_tests(missing_usb_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
  WORKING_DIRECTORY ${without_libusb} PROPERTIES TIMEOUT 60)
