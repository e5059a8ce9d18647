# The simulation's stand-in for open(), beneath the preload: POSIX only.
if(WIN32)
  return()
endif()
kivio_add_test(sim_open_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sim_open_test.cpp)
