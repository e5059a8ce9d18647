// The settings file "zorvane.ini" of a simulated cabinet, as the tools and the
// tests write it: one text, so that a change to the file's lines is made once.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Four positional lines: the board's own serial line and a setting, both
// read by nothing, then the EXTIO port ("VNONE": none; "VCOM1" on a P2IO
// board: its pass-through) and the HD lamp variant, whose line is left out
// when it is nullopt.
std::string settings_text(const std::string &extio_port, const std::optional<std::string> &hd_variant = "0");

} // namespace sim
