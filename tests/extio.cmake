# The simulated EXTIO lamp board, on a pty and behind the P2IO pass-through.
kivio_add_test(sim_extio_tests BASE kivio_sim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sim_extio_test.cpp)
