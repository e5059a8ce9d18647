// The I/O library, loaded from a path as a host loads it.
#pragma once

#include <string>

#include "kivio.h"

namespace testmenu {

struct Library {
    void *handle = nullptr;
    decltype(&kiv_io_set_loggers) set_loggers = nullptr;
    decltype(&kiv_io_init) init = nullptr;
    decltype(&kiv_io_read_pad) read_pad = nullptr;
    decltype(&kiv_io_set_lights_p3io) set_lights_p3io = nullptr;
    decltype(&kiv_io_set_lights_extio) set_lights_extio = nullptr;
    decltype(&kiv_io_fini) fini = nullptr;
};

// Loads the library and finds the six exports; on failure sets problem and
// returns a Library whose handle is null.
Library load_library(const std::string &path, std::string &problem);

} // namespace testmenu
