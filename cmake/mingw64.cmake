# kivio.dll for x86_64 Windows; its test programs run under Wine.
set(KIVIO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
find_program(KIVIO_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVIO_WINE})
