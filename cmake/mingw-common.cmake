# Cross build of kivio.dll with Debian's mingw-w64, posix thread model (the
# win32 model has no std::mutex). The including file sets KIVIO_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KIVIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVIO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${KIVIO_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${KIVIO_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVIO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and GCC runtimes go inside each binary: the DLL then imports only
# system DLLs.
# No link time in the PE header: the same sources link to the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static -Wl,--no-insert-timestamp")
