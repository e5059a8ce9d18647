kivio_add_test(settings_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_test.cpp)
kivio_add_test(settings_detect_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_detect_test.cpp)
