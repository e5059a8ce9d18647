// Win32 communications API over termios.
#pragma once

#include "win32_base.h"
