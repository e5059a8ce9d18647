# The POSIX platform layer's locks.
kivio_add_test(platform_tests BASE kivio_platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_sync_test.cpp)
