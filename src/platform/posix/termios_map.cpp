#include "termios_map.h"

namespace kivio_posix {

namespace {

struct StandardSpeed {
    DWORD rate;
    speed_t code;
};

constexpr StandardSpeed standard_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Raw: bytes pass both ways untouched, with no line editing, signals, echo
// or output processing.
void make_raw(termios &line)
{
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                           IXON | IXOFF | IXANY | IMAXBEL | IUTF8);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
}

tcflag_t parity_flags(BYTE parity)
{
    switch (parity) {
    case ODDPARITY:
        return PARENB | PARODD;
    case EVENPARITY:
        return PARENB;
    case MARKPARITY:
        return PARENB | PARODD | CMSPAR;
    case SPACEPARITY:
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

BYTE parity_of(tcflag_t cflag)
{
    if ((cflag & PARENB) == 0) {
        return NOPARITY;
    }
    if ((cflag & CMSPAR) != 0) {
        return (cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    }
    return (cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
}

BYTE byte_size_of(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

} // namespace

bool settable(const DCB &dcb)
{
    return dcb.BaudRate != 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= SPACEPARITY &&
           dcb.StopBits <= TWOSTOPBITS && dcb.fDtrControl <= DTR_CONTROL_HANDSHAKE;
}

LinePlan line_plan(const DCB &dcb, const termios &current)
{
    LinePlan plan{current, std::nullopt, false, std::nullopt};
    termios &line = plan.line;
    make_raw(line);

    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    line.c_cflag |= sizes[dcb.ByteSize - 5];
    line.c_cflag |= parity_flags(dcb.Parity);
    if (dcb.fParity) {
        line.c_iflag |= INPCK;
    }
    // One and a half stop bits is two in termios (and on the wire of a 5-bit line).
    if (dcb.StopBits != ONESTOPBIT) {
        line.c_cflag |= CSTOPB;
    }
    // CRTSCTS is CTS output flow and RTS input handshake at once.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        line.c_cflag |= CRTSCTS;
    }
    if (dcb.fOutX) {
        line.c_iflag |= IXON;
    }
    if (dcb.fInX) {
        line.c_iflag |= IXOFF;
    }
    line.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    line.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    // A rate with no B constant leaves the speed bits alone: the kernel's
    // numeric speed takes over after tcsetattr.
    if (const auto code = standard_speed(dcb.BaudRate)) {
        (void)cfsetspeed(&line, *code); // refuses only codes outside the table
    } else {
        plan.custom_rate = dcb.BaudRate;
    }

    // DTR handshake and RTS toggling have no termios counterpart: the lines
    // are held raised and lowered respectively.
    plan.dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        plan.rts = dcb.fRtsControl == RTS_CONTROL_ENABLE;
    }
    return plan;
}

DCB reported_dcb(const termios &line, DWORD rate, const DCB &last)
{
    DCB state = last;
    state.BaudRate = rate;
    state.ByteSize = byte_size_of(line.c_cflag);
    state.Parity = parity_of(line.c_cflag);
    state.fParity = (line.c_iflag & INPCK) != 0;

    // termios knows one or two stop bits; one and a half is reported as it
    // was set.
    if ((line.c_cflag & CSTOPB) == 0) {
        state.StopBits = ONESTOPBIT;
    } else if (state.StopBits != ONE5STOPBITS) {
        state.StopBits = TWOSTOPBITS;
    }

    // Either half of a CTS/RTS handshake as it was set stands for CRTSCTS;
    // with neither set, CRTSCTS reads as both.
    if ((line.c_cflag & CRTSCTS) == 0) {
        state.fOutxCtsFlow = 0;
        if (state.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            state.fRtsControl = RTS_CONTROL_ENABLE;
        }
    } else if (!state.fOutxCtsFlow && state.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        state.fOutxCtsFlow = 1;
        state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }

    state.fOutX = (line.c_iflag & IXON) != 0;
    state.fInX = (line.c_iflag & IXOFF) != 0;
    state.XonChar = static_cast<char>(line.c_cc[VSTART]);
    state.XoffChar = static_cast<char>(line.c_cc[VSTOP]);
    return state;
}

std::optional<speed_t> standard_speed(DWORD rate)
{
    for (const auto &entry : standard_speeds) {
        if (entry.rate == rate) {
            return entry.code;
        }
    }
    return std::nullopt;
}

std::optional<DWORD> standard_rate(const termios &line)
{
    const speed_t code = cfgetospeed(&line);
    for (const auto &entry : standard_speeds) {
        if (entry.code == code) {
            return entry.rate;
        }
    }
    return std::nullopt;
}

} // namespace kivio_posix
