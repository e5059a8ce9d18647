// The subset of Win32 the library is written against: the real API on
// Windows, our own layer over POSIX elsewhere.
#pragma once

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include "posix/win32_base.h"
#  include "posix/win32_comm.h"
#  include "posix/win32_mutex.h"
#endif
