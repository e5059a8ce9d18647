# kivio.dll for i686 Windows (32-bit hosts); its test programs run under
# 32-bit Wine.
set(KIVIO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
find_program(KIVIO_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVIO_WINE})
