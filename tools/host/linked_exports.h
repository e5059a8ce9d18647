// The six exports of a library linked into the program (the driver's tests,
// kivio-replay), as the host holds them.
#pragma once

#include "host_library.h"
#include "kivio.h"

namespace host {
inline Exports linked_exports()
{
    return {kiv_io_set_loggers,     kiv_io_init,
            kiv_io_read_pad,        kiv_io_set_lights_p3io,
            kiv_io_set_lights_extio, kiv_io_fini};
}
} // namespace host
