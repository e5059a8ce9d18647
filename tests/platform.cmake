# The POSIX platform layer's locks.
# On Windows the real API serves: nothing of ours to test here.
if(WIN32)
  return()
endif()
kivio_add_test(platform_tests BASE kivio_platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_sync_test.cpp)
