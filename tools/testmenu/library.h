// The I/O library, loaded from a path as a host loads it: the one small
// host's (tools/host/host_library.h).
#pragma once

#include "host_library.h"

namespace testmenu {

using Library = host::Library;
using host::load_library;

} // namespace testmenu
