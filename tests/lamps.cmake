kivio_add_test(lamp_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lamps_test.cpp)
kivio_add_test(extio_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extio_test.cpp)
