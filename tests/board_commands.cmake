kivio_add_test(board_command_tests USB SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/packet_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/exchange_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/startup_test.cpp)
