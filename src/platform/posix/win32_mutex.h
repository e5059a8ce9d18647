// Win32 mutexes over pthreads.
#pragma once

#include "win32_base.h"
