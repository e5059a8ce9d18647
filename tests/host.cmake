kivio_add_test(input_frame_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_frame_test.cpp)
kivio_add_test(host_tests USB SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/detection_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/poll_test.cpp)

if(WIN32)
  return() # the DLL's exports and the Windows programs: win/windows.cmake, wine.cmake
endif()

# The shared library exports the six entry points and no other function.
add_test(NAME LibraryExports.OnlyTheSixEntryPoints
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:kivio>)

