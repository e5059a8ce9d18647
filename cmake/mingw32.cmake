# kivio.dll for i686 Windows (32-bit hosts). Built only: running it would
# need 32-bit Wine, so there is no emulator and no test programs.
set(KIVIO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
