// Inside the POSIX layer: the line settings of a DCB in termios terms and
// back. Pure functions: the comm calls read the terminal, map, and write.
#pragma once

#include "win32_comm.h"

#include <optional>
#include <termios.h>

namespace kivio_posix {

// Whether SetCommState can apply the DCB at all: a nonzero rate, 5 to 8
// data bits, a known parity, stop-bit and DTR mode.
bool settable(const DCB &dcb);

// What SetCommState does to the terminal for a settable DCB.
struct LinePlan {
    termios line;                     // for tcsetattr: `current` made raw, with the DCB's settings
    std::optional<DWORD> custom_rate; // a rate with no B constant, set on the kernel's numeric speed
    bool dtr;                         // DTR raised
    std::optional<bool> rts;          // RTS raised; none where the handshake drives it
};

// The plan for a settable DCB on a terminal whose settings are `current`:
// the bits it has no business with stay as they were.
LinePlan line_plan(const DCB &dcb, const termios &current);

// The DCB GetCommState reports: `last` (the DCB as last set) with what the
// terminal holds put in, at the line speed `rate` in bit/s. termios has no
// room for the other fields, which are reported as they were set.
DCB reported_dcb(const termios &line, DWORD rate, const DCB &last);

// The termios speed code of a rate, if it has one.
std::optional<speed_t> standard_speed(DWORD rate);

// The output speed of `line` in bit/s, if it is one of the B constants.
std::optional<DWORD> standard_rate(const termios &line);

} // namespace kivio_posix
