kivio_add_test(input_frame_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_frame_test.cpp)
kivio_add_test(host_tests USB SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/detection_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/poll_test.cpp)

# The shared library exports the six entry points and no other function.
add_test(NAME LibraryExports.OnlyTheSixEntryPoints
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:kivio>)

# The test menu loads the shared library as a host does and shows the pads.
add_test(NAME TestMenu.ShowsDetectionAndPadWords
  COMMAND kivio-testmenu --simulate p2io --frames 30 --library $<TARGET_FILE:kivio>)
set_tests_properties(TestMenu.ShowsDetectionAndPadWords PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
  PASS_REGULAR_EXPRESSION "Detected P2IO Board.*kiv_io_init: board found.*pad 0x00010000  active: 16.*30 polls"
  TIMEOUT 60)

add_test(NAME TestMenu.ShowsTheCabinetLampsItLights
  COMMAND kivio-testmenu --simulate p2io --cycle-lamps --frames 15 --library $<TARGET_FILE:kivio>)
set_tests_properties(TestMenu.ShowsTheCabinetLampsItLights PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
  PASS_REGULAR_EXPRESSION "set p3io 0x01\ncabinet lamps lit: 0 2 3\n.*set p3io 0x02\ncabinet lamps lit: 1 2 3\n"
  TIMEOUT 60)
