kivio_add_test(host_fault_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_faults_test.cpp)
