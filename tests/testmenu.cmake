# The test menu: its model of the facts, its line mode on each simulated
# cabinet, and its terminal screen driven through tmux.
if(WIN32)
  # The line mode under Wine, loading kivio.dll as a host on Windows does.
  add_test(NAME TestMenuWine.LineModeOnTheStandInBoard
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/testmenu_wine_test.sh
            ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine $<TARGET_FILE:kivio-testmenu>)
  set_tests_properties(TestMenuWine.LineModeOnTheStandInBoard PROPERTIES TIMEOUT 120)
  return()
endif()
set(KIVIO_SHIPPED_LABELS ${PROJECT_SOURCE_DIR}/tools/testmenu/labels/two-player.txt)

kivio_add_test(testmenu_model_tests BASE kivio_testmenu_model SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/testmenu_model_test.cpp)
target_compile_definitions(testmenu_model_tests PRIVATE KIVIO_SHIPPED_LABELS="${KIVIO_SHIPPED_LABELS}")

kivio_add_test(testmenu_plain_tests BASE Threads::Threads SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/testmenu_plain_test.cpp)
target_compile_definitions(testmenu_plain_tests PRIVATE
  KIVIO_TESTMENU="$<TARGET_FILE:kivio-testmenu>" KIVIO_LIBRARY="$<TARGET_FILE:kivio>"
  KIVIO_SHIPPED_LABELS="${KIVIO_SHIPPED_LABELS}")
add_dependencies(testmenu_plain_tests kivio-testmenu kivio)

add_test(NAME TestMenuScreen.InTmux
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/testmenu_screen_test.sh $<TARGET_FILE:kivio-testmenu> $<TARGET_FILE:kivio>)
set_tests_properties(TestMenuScreen.InTmux PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
  TIMEOUT 120)
