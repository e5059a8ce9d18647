// The host's calls for a capture of the board alone (usbmon, USBPcap), which
// holds no host calls: a small text file names them, with the board's model
// and the cabinet's HD setting, one a line ('#' starts a comment):
//
//   model p2io                  the first board's, where the capture shows
//                               no device descriptor of it
//   hd 1                        the cabinet's zorvane.ini hd= (default 0)
//   kiv_io_init 1               a call, and what it returned (init: 1 or 0)
//   kiv_io_read_pad 0x10000     the pad word it returned
//   kiv_io_set_lights_p3io 0x1  the word handed over
//   kiv_io_set_lights_extio 0x84000
//   kiv_io_fini
//
// Numbers are decimal or 0x hexadecimal. A call's divergence names its line
// as its record. Without a model line, the first board is the one of the
// first device descriptor the capture shows. A board plugged in later shows
// its own descriptors as it is plugged in, and is replayed as that board (of
// another model too); one that shows none is taken for the board before it.
// So one model line serves the whole capture.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "recording.h"

namespace sim {

class HostCallsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HostCalls {
    std::optional<Model> model;
    std::string hd_variant = "0";
    std::vector<HostCall> calls;
};

// Throws HostCallsError naming the line that is wrong.
HostCalls parse_host_calls(const std::string &text);
HostCalls read_host_calls(const std::string &path);

} // namespace sim
