// Inside the POSIX layer: which device a Win32 port name opens.
#pragma once

#include "../win32.h"

#include <string>

namespace kivio_posix {

// "\\.\NAME" (or plain NAME): an absolute path names itself, COMn names
// /dev/ttyS(n-1). False for any other name. Each character's low byte is
// taken, so byte paths come back as they were widened.
bool device_path(LPCWSTR name, std::string &path);

} // namespace kivio_posix
