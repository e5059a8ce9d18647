kivio_add_test(stress_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stress_test.cpp)
