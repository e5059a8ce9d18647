// The seam's table of operations (base/outside.h) served from a capture:
// while one of these lives, every libusb call, serial operation and pause
// the library makes is answered by an OrderedReplay, on the thread that
// makes it, in the recorded order across threads. No libusb, no port, no
// board model: a capture of minutes replays in seconds.
#pragma once

#include "replay_order.h"

namespace sim {

class ReplayOutside {
public:
    // Puts the replay's table in front of the library's; one at a time,
    // before the first kiv_io_init of the replay.
    explicit ReplayOutside(OrderedReplay &replay);
    // Puts back the table it replaced, once the replay's last call is made.
    ~ReplayOutside();
    ReplayOutside(const ReplayOutside &) = delete;
    ReplayOutside &operator=(const ReplayOutside &) = delete;
};

} // namespace sim
