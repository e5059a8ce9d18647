# The simulated EXTIO lamp board, on a pty and behind the P2IO pass-through.
# The board on a pty is POSIX only.
if(WIN32)
  return()
endif()
kivio_add_test(sim_extio_tests BASE kivio_sim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sim_extio_test.cpp)
# The EXTIO transports through the exports, on ptys and the simulated P2IO.
kivio_add_test(extio_transport_tests USB SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extio_transport_test.cpp
  LIBS kivio_sim_extio)
