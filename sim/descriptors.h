// USB descriptors of the simulated boards, as a usbfs node returns them.
#pragma once

#include "board.h"

namespace sim {

// The device descriptor followed by the whole configuration descriptor: one
// configuration with the board's interfaces; interface 0 carries the bulk IN
// (0x81), bulk OUT (0x02) and interrupt IN (0x83) endpoints.
Bytes node_contents(const BoardConfig &config, UsbIds ids);

// A root hub, so that the bus folder outlives the boards.
Bytes root_hub_contents();

} // namespace sim
