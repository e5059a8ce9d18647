// The POSIX comm layer's termios mapping and transfer limits on any DCB, any
// terminal state and any COMMTIMEOUTS:
// - a settable DCB set on any terminal runs it raw, leaves the bits the
//   mapping has no business with, and is reported back as it was set;
// - any terminal state, reported and set again, keeps its framing and flow;
// - a transfer's limits are the per-byte part times the size plus the
//   constant, cut to the longest limit, and a deadline from them never
//   overflows the clock.
//
// Input: a DCB (its bytes), a termios (its bytes), COMMTIMEOUTS (its bytes),
// then a transfer size and a line speed in bit/s (4 bytes each).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/termios_map.h"
#include "platform/posix/transfer_plan.h"

namespace {

using namespace kivio_posix;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool same(const DCB &a, const DCB &b)
{
    return a.DCBlength == b.DCBlength && a.BaudRate == b.BaudRate && a.fBinary == b.fBinary && a.fParity == b.fParity &&
           a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow && a.fDtrControl == b.fDtrControl &&
           a.fDsrSensitivity == b.fDsrSensitivity && a.fTXContinueOnXoff == b.fTXContinueOnXoff && a.fOutX == b.fOutX &&
           a.fInX == b.fInX && a.fErrorChar == b.fErrorChar && a.fNull == b.fNull && a.fRtsControl == b.fRtsControl &&
           a.fAbortOnError == b.fAbortOnError && a.XonLim == b.XonLim && a.XoffLim == b.XoffLim &&
           a.ByteSize == b.ByteSize && a.Parity == b.Parity && a.StopBits == b.StopBits && a.XonChar == b.XonChar &&
           a.XoffChar == b.XoffChar;
}

// What the mapping sets or clears; every other bit is the terminal's.
constexpr tcflag_t mapped_iflag =
    IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL | IUTF8;
constexpr tcflag_t mapped_lflag = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP;
constexpr tcflag_t mapped_cflag = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
constexpr tcflag_t framing = CSIZE | CSTOPB | CRTSCTS | PARENB;

// The line speed GetCommState reads: the B constant's rate, else the
// kernel's numeric speed (`numeric` here).
DWORD rate_of(const termios &line, DWORD numeric)
{
    const auto standard = standard_rate(line);
    return standard ? *standard : numeric;
}

void check_set_and_reported(const DCB &dcb, const termios &current)
{
    const LinePlan plan = line_plan(dcb, current);
    const termios &line = plan.line;
    check((line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0);
    check((line.c_oflag & OPOST) == 0);
    check((line.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD));
    check(line.c_cc[VMIN] == 1 && line.c_cc[VTIME] == 0);
    // Setting a B constant also clears the C library's own mark in the top
    // bit of c_iflag (an input speed of 0).
    const tcflag_t speed_iflag = plan.custom_rate ? 0 : tcflag_t{1} << 31;
    check((line.c_iflag & ~(mapped_iflag | speed_iflag)) == (current.c_iflag & ~(mapped_iflag | speed_iflag)));
    check((line.c_oflag & ~OPOST) == (current.c_oflag & ~OPOST));
    check((line.c_lflag & ~mapped_lflag) == (current.c_lflag & ~mapped_lflag));
    check((line.c_cflag & ~(mapped_cflag | CBAUD | CBAUDEX)) == (current.c_cflag & ~(mapped_cflag | CBAUD | CBAUDEX)));
    check(line.c_line == current.c_line);
    for (int i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME && i != VSTART && i != VSTOP)
            check(line.c_cc[i] == current.c_cc[i]);
    }

    // The speed: a B constant in the flags, or the numeric speed with the
    // flags left as they were.
    if (plan.custom_rate) {
        check(*plan.custom_rate == dcb.BaudRate);
        check(!standard_speed(dcb.BaudRate));
        check((line.c_cflag & (CBAUD | CBAUDEX)) == (current.c_cflag & (CBAUD | CBAUDEX)));
    } else {
        check(standard_rate(line) == dcb.BaudRate);
    }
    check(plan.dtr == (dcb.fDtrControl != DTR_CONTROL_DISABLE));
    check(plan.rts.has_value() == (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE));

    const DWORD rate = plan.custom_rate ? *plan.custom_rate : rate_of(line, 0);
    check(same(reported_dcb(line, rate, dcb), dcb));
}

void check_reported_and_set(const termios &current, const DCB &last, DWORD numeric)
{
    const DWORD rate = rate_of(current, numeric);
    const DCB reported = reported_dcb(current, rate, last);
    check(reported.ByteSize >= 5 && reported.ByteSize <= 8);
    check(reported.Parity <= SPACEPARITY && reported.StopBits <= TWOSTOPBITS);
    check(settable(reported) == (rate != 0));
    if (rate == 0)
        return;

    const termios line = line_plan(reported, current).line;
    check((line.c_cflag & framing) == (current.c_cflag & framing));
    if ((current.c_cflag & PARENB) != 0)
        check((line.c_cflag & (PARODD | CMSPAR)) == (current.c_cflag & (PARODD | CMSPAR)));
    check((line.c_iflag & (INPCK | IXON | IXOFF)) == (current.c_iflag & (INPCK | IXON | IXOFF)));
    check(line.c_cc[VSTART] == current.c_cc[VSTART] && line.c_cc[VSTOP] == current.c_cc[VSTOP]);
    // Reported once more, nothing moves.
    check(same(reported_dcb(line, rate_of(line, rate), reported), reported));
}

void check_limit(const std::optional<std::chrono::milliseconds> &limit, DWORD per_byte, DWORD base, DWORD size)
{
    const std::uint64_t ms = std::uint64_t{per_byte} * size + base;
    check(limit.has_value() == (ms != 0));
    if (!limit)
        return;
    const auto longest = static_cast<std::uint64_t>(longest_limit.count());
    check(limit->count() > 0 && static_cast<std::uint64_t>(limit->count()) == (ms < longest ? ms : longest));
    const auto now = std::chrono::steady_clock::now();
    check(now + *limit > now);
}

void check_plans(const COMMTIMEOUTS &t, DWORD size)
{
    const ReadPlan plan = read_plan(t, size);
    const bool no_gap = t.ReadIntervalTimeout == MAXDWORD;
    if (no_gap && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        check(plan.end == ReadEnd::AtOnce && !plan.total && !plan.interval);
    } else if (no_gap && t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != MAXDWORD) {
        check(plan.end == ReadEnd::FirstBytes && !plan.interval);
        check(plan.total && plan.total->count() == t.ReadTotalTimeoutConstant);
    } else {
        check(plan.end == ReadEnd::Filled);
        check_limit(plan.total, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, size);
        if (t.ReadIntervalTimeout == 0 || no_gap)
            check(!plan.interval);
        else
            check(plan.interval && plan.interval->count() == t.ReadIntervalTimeout);
    }
    check_limit(write_limit(t, size), t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < sizeof(DCB) + sizeof(termios) + sizeof(COMMTIMEOUTS) + 8)
        return 0;
    DCB dcb;
    termios current;
    COMMTIMEOUTS limits;
    std::uint32_t transfer, numeric;
    std::memcpy(&dcb, data, sizeof dcb);
    data += sizeof dcb;
    std::memcpy(&current, data, sizeof current);
    data += sizeof current;
    std::memcpy(&limits, data, sizeof limits);
    data += sizeof limits;
    std::memcpy(&transfer, data, sizeof transfer);
    std::memcpy(&numeric, data + 4, sizeof numeric);

    const bool valid = dcb.BaudRate != 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= 4 &&
                       dcb.StopBits <= 2 && dcb.fDtrControl <= 2;
    check(settable(dcb) == valid);
    if (valid)
        check_set_and_reported(dcb, current);

    // The DCB as last set is one that was settable.
    DCB last = dcb;
    if (!valid) {
        last.BaudRate = 9600;
        last.ByteSize = 8;
        last.Parity = NOPARITY;
        last.StopBits = ONESTOPBIT;
        last.fDtrControl = DTR_CONTROL_ENABLE;
    }
    check_reported_and_set(current, last, numeric);
    check_plans(limits, transfer);
    return 0;
}
