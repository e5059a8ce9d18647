// The POSIX comm layer's pure parts: a DCB in termios terms and back, and
// the limits COMMTIMEOUTS set on a transfer. A pty resets parity and data
// bits whatever it is asked for, so these show what it cannot.
#include "platform/posix/termios_map.h"
#include "platform/posix/transfer_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

using namespace kivio_posix;
using std::chrono::milliseconds;

// Every field, so that a comparison failure shows which one differs.
std::string describe(const DCB &d)
{
    std::ostringstream out;
    // The int{} around the byte and char fields makes them print as numbers. Streamed as they are,
    // a ByteSize of 8 or an XonChar of 0x11 would come out as a control character, and a failure
    // message could not be read.
    out << "DCBlength " << d.DCBlength << ", BaudRate " << d.BaudRate << ", fBinary " << d.fBinary << ", fParity "
        << d.fParity << ", fOutxCtsFlow " << d.fOutxCtsFlow << ", fOutxDsrFlow " << d.fOutxDsrFlow << ", fDtrControl "
        << d.fDtrControl << ", fDsrSensitivity " << d.fDsrSensitivity << ", fTXContinueOnXoff " << d.fTXContinueOnXoff
        << ", fOutX " << d.fOutX << ", fInX " << d.fInX << ", fErrorChar " << d.fErrorChar << ", fNull " << d.fNull
        << ", fRtsControl " << d.fRtsControl << ", fAbortOnError " << d.fAbortOnError << ", XonLim " << d.XonLim
        << ", XoffLim " << d.XoffLim << ", ByteSize " << int{d.ByteSize} << ", Parity " << int{d.Parity}
        << ", StopBits " << int{d.StopBits} << ", XonChar " << int{d.XonChar} << ", XoffChar " << int{d.XoffChar};
    return out.str();
}

// The DCB the serial port sends: 38400 bit/s, 8N1, DTR and RTS on.
DCB plainDcb()
{
    // Value initialisation clears every field, so each flag not named below is off: no parity
    // check, no CTS or DSR flow, no XON/XOFF. The tables build on this, since each of their cases
    // names only what differs.
    DCB dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = 38400;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Applies one change to a fresh plainDcb() and returns the copy, so a table row states only its
// difference and no row can affect another.
template <class Change>
DCB changedDcb(Change change)
{
    DCB dcb = plainDcb();
    change(dcb);
    return dcb;
}

// A terminal as a login shell leaves it: line editing, echo, signals, output
// processing, 7E2 with hardware handshake at 9600 bit/s.
termios cookedLine()
{
    termios line{};
    // These flags are a mix of ones a raw line must lose, such as ICRNL and ISTRIP, and ones the
    // plan must leave alone, such as IUCLC. Both kinds have to be set here, or the checks for
    // clearing and keeping would pass without testing anything.
    line.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8 | ISTRIP | IUCLC;
    line.c_oflag = OPOST | ONLCR;
    line.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN | TOSTOP;
    line.c_line = 2;
    line.c_cc[VINTR] = 3;
    line.c_cc[VEOF] = 4;
    // The opposite of what a plan sets (VMIN 1, VTIME 0), so a plan that forgot either slot shows
    // up.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 5;
    // Neither character is used by a DCB in the tests that plan from this line with fixed flow
    // characters, so a leftover 'q' or 's' cannot be taken for a mapped one.
    line.c_cc[VSTART] = 'q';
    line.c_cc[VSTOP] = 's';
    // The rate test counts on this speed: a plan with a custom rate must still hold B9600 in its
    // speed bits.
    cfsetspeed(&line, B9600);
    return line;
}

// Masks c_cflag down to the bits that framing and the CTS/RTS handshake decide. CLOCAL, CREAD,
// HUPCL and the speed bits share the word and would spoil an exact comparison. CSIZE is itself a
// mask over the whole data-bit field, so CS5 to CS8 compare as values.
constexpr tcflag_t framingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// The input bits a DCB controls through fParity, fOutX and fInX. The other input flags are checked
// in the raw-line test.
constexpr tcflag_t inputBits = INPCK | IXON | IXOFF;

// Tests values on both sides of each limit. ByteSize passes at 5 and fails at 4 and 9; parity 5,
// stop bits 3 and DTR control 3 are each one past the last Win32 constant. RTS control 3 is
// RTS_CONTROL_TOGGLE, so it passes where DTR control 3 does not. Of the rates only 0 is refused: 1
// and MAXDWORD have no termios code but can still go out as custom rates.
TEST(TermiosMap, SettableRefusesOnlyWhatTheLineCannotTake)
{
    const struct {
        const char *label;
        DCB dcb;
        bool settable;
    } cases[] = {
        {"plain", plainDcb(), true},
        {"rate 0", changedDcb([](DCB &d) { d.BaudRate = 0; }), false},
        {"rate 1", changedDcb([](DCB &d) { d.BaudRate = 1; }), true},
        {"rate MAXDWORD", changedDcb([](DCB &d) { d.BaudRate = MAXDWORD; }), true},
        {"4 data bits", changedDcb([](DCB &d) { d.ByteSize = 4; }), false},
        {"5 data bits", changedDcb([](DCB &d) { d.ByteSize = 5; }), true},
        {"9 data bits", changedDcb([](DCB &d) { d.ByteSize = 9; }), false},
        {"space parity", changedDcb([](DCB &d) { d.Parity = SPACEPARITY; }), true},
        {"parity 5", changedDcb([](DCB &d) { d.Parity = 5; }), false},
        {"two stop bits", changedDcb([](DCB &d) { d.StopBits = TWOSTOPBITS; }), true},
        {"stop bits 3", changedDcb([](DCB &d) { d.StopBits = 3; }), false},
        {"DTR handshake", changedDcb([](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }), true},
        {"DTR control 3", changedDcb([](DCB &d) { d.fDtrControl = 3; }), false},
        {"RTS toggle", changedDcb([](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }), true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(settable(c.dcb), c.settable) << c.label;
    }
}

TEST(TermiosMap, FramingAndFlowReachTheFlagsAndTheModemLines)
{
    // CMSPAR turns the parity bit into a fixed one, and PARODD then picks which: set for mark,
    // clear for space. That is why mark carries three flags and space two. A DTR handshake has no
    // termios flag and just raises DTR, while RTS toggle leaves RTS low.
    const struct {
        const char *label;
        DCB dcb;
        tcflag_t cflag; // of framingBits
        tcflag_t iflag; // of inputBits
        bool dtr;
        int rts; // -1: left to the handshake
    } cases[] = {
        {"8N1, lines on", plainDcb(), CS8, 0, true, 1},
        {"5 bits", changedDcb([](DCB &d) { d.ByteSize = 5; }), CS5, 0, true, 1},
        {"6 bits", changedDcb([](DCB &d) { d.ByteSize = 6; }), CS6, 0, true, 1},
        {"7 bits", changedDcb([](DCB &d) { d.ByteSize = 7; }), CS7, 0, true, 1},
        {"odd", changedDcb([](DCB &d) { d.Parity = ODDPARITY; }), CS8 | PARENB | PARODD, 0, true, 1},
        {"even", changedDcb([](DCB &d) { d.Parity = EVENPARITY; }), CS8 | PARENB, 0, true, 1},
        {"mark", changedDcb([](DCB &d) { d.Parity = MARKPARITY; }), CS8 | PARENB | PARODD | CMSPAR, 0, true, 1},
        {"space", changedDcb([](DCB &d) { d.Parity = SPACEPARITY; }), CS8 | PARENB | CMSPAR, 0, true, 1},
        // Parity checking of input is its own switch, whatever the parity.
        {"checked even", changedDcb([](DCB &d) {
             d.Parity = EVENPARITY;
             d.fParity = 1;
         }),
         CS8 | PARENB, INPCK, true, 1},
        {"checked none", changedDcb([](DCB &d) { d.fParity = 1; }), CS8, INPCK, true, 1},
        {"two stop bits", changedDcb([](DCB &d) { d.StopBits = TWOSTOPBITS; }), CS8 | CSTOPB, 0, true, 1},
        {"one and a half", changedDcb([](DCB &d) {
             // termios has a single stop-bit flag, so one and a half stop bits set CSTOPB just as
             // two do. Which of them was meant can be told only from the DCB last set, and
             // reported_dcb() uses it for that.
             d.ByteSize = 5;
             d.StopBits = ONE5STOPBITS;
         }),
         CS5 | CSTOPB, 0, true, 1},
        // Either half of the CTS/RTS handshake asks for CRTSCTS.
        {"CTS flow", changedDcb([](DCB &d) { d.fOutxCtsFlow = 1; }), CS8 | CRTSCTS, 0, true, 1},
        {"RTS handshake", changedDcb([](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }), CS8 | CRTSCTS, 0, true,
         -1},
        {"RTS toggle", changedDcb([](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }), CS8, 0, true, 0},
        {"RTS off", changedDcb([](DCB &d) { d.fRtsControl = RTS_CONTROL_DISABLE; }), CS8, 0, true, 0},
        {"XON/XOFF out", changedDcb([](DCB &d) { d.fOutX = 1; }), CS8, IXON, true, 1},
        {"XON/XOFF in", changedDcb([](DCB &d) { d.fInX = 1; }), CS8, IXOFF, true, 1},
        {"DTR off", changedDcb([](DCB &d) { d.fDtrControl = DTR_CONTROL_DISABLE; }), CS8, 0, false, 1},
        {"DTR handshake", changedDcb([](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }), CS8, 0, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // From a line whose framing is all different, so that no bit of it stays.
        const LinePlan plan = line_plan(c.dcb, cookedLine());
        // Equality under the mask also checks for cleared bits. The cooked line brings CS7,
        // PARENB, CSTOPB and CRTSCTS, so the plain 8N1 case passes only if the plan removes all
        // four before it sets CS8.
        EXPECT_EQ(plan.line.c_cflag & framingBits, c.cflag);
        EXPECT_EQ(plan.line.c_iflag & inputBits, c.iflag);
        EXPECT_EQ(plan.dtr, c.dtr);
        // plan.rts is empty when the handshake drives RTS, and the caller then has no level to
        // set. Folding that into -1 lets one int column hold off, on and hands off.
        EXPECT_EQ(plan.rts ? int{*plan.rts} : -1, c.rts);
    }
}

TEST(TermiosMap, PlanRunsTheLineRawAndLeavesWhatItHasNoBusinessWith)
{
    const termios cooked = cookedLine();
    // Flow characters found neither in the cooked line ('q', 's') nor in plainDcb() (0x11, 0x13),
    // so the values checked below can only have come from this DCB.
    const DCB dcb = changedDcb([](DCB &d) {
        d.XonChar = 0x01;
        d.XoffChar = 0x02;
    });
    const termios line = line_plan(dcb, cooked).line;

    // IXON belongs in this list only because the DCB has fOutX 0. With fOutX 1 the plan sets it,
    // as the framing table shows.
    EXPECT_EQ(line.c_iflag & (BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8 | ISTRIP), 0u);
    // OPOST is the master switch for output processing. Left on, ONLCR would turn each 0x0A byte
    // sent into 0x0D 0x0A and corrupt binary frames.
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    // ICANON has to go for VMIN and VTIME to apply at all, and ISIG so that a received byte 3, the
    // line's VINTR, is data and not an interrupt.
    EXPECT_EQ(line.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | TOSTOP), 0u);
    // The cooked line has neither flag, so the plan must add both: CLOCAL ignores the carrier
    // line, which a plain serial device may never raise, and CREAD enables the receiver.
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    // A read returns whatever has come, however little.
    EXPECT_EQ(line.c_cc[VMIN], 1);
    // With VMIN 1 and VTIME 0 a blocking read waits for one byte and runs no timer of its own. The
    // cooked 0 and 5 would let it return empty after half a second.
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(line.c_cc[VSTART], 0x01);
    EXPECT_EQ(line.c_cc[VSTOP], 0x02);

    // Inert once the line is raw, and kept as the terminal had them.
    EXPECT_EQ(line.c_iflag & IUCLC, IUCLC);
    EXPECT_EQ(line.c_oflag & ONLCR, ONLCR);
    EXPECT_EQ(line.c_lflag & (ECHOCTL | ECHOKE), ECHOCTL | ECHOKE);
    // HUPCL acts when the last descriptor closes, by dropping the modem lines, and does not touch
    // the data. The plan leaves that choice as it found it.
    EXPECT_EQ(line.c_cflag & HUPCL, HUPCL);
    EXPECT_EQ(line.c_line, cooked.c_line);
    EXPECT_EQ(line.c_cc[VINTR], cooked.c_cc[VINTR]);
    EXPECT_EQ(line.c_cc[VEOF], cooked.c_cc[VEOF]);
}

// Follows a rate both ways: standard_speed() from number to code, standard_rate() from the planned
// line back to the number. Rates without a code, such as 31250, or 4000001 just past the highest
// one listed, must end up in custom_rate instead.
TEST(TermiosMap, RatesWithACodeSetItOthersGoToTheNumericSpeed)
{
    const struct {
        DWORD rate;
        speed_t code; // B0: none
    } cases[] = {
        {50, B50},         {110, B110},       {9600, B9600},       {38400, B38400}, {57600, B57600},
        {115200, B115200}, {500000, B500000}, {4000000, B4000000}, {1, B0},         {14400, B0},
        {31250, B0},       {128000, B0},      {256000, B0},        {4000001, B0},   {MAXDWORD, B0},
    };
    const termios cooked = cookedLine();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        const LinePlan plan = line_plan(changedDcb([&](DCB &d) { d.BaudRate = c.rate; }), cooked);
        // B0 can mark "no code" because it is never a rate to expect here: termios uses it to hang
        // up the line.
        if (c.code != B0) {
            EXPECT_EQ(standard_speed(c.rate), c.code);
            EXPECT_FALSE(plan.custom_rate);
            EXPECT_EQ(cfgetospeed(&plan.line), c.code);
            EXPECT_EQ(cfgetispeed(&plan.line), c.code);
            EXPECT_EQ(standard_rate(plan.line), c.rate);
        } else {
            // The lookup must come back empty and not give the nearest code. Otherwise 14400 could
            // quietly run at another speed.
            EXPECT_FALSE(standard_speed(c.rate));
            EXPECT_EQ(plan.custom_rate, c.rate);
            // The speed bits wait for the kernel's numeric speed.
            EXPECT_EQ(cfgetospeed(&plan.line), B9600);
        }
    }
}

// reported_dcb() merges two sources: framing, flow control and flow characters come from the
// termios line, and whatever termios cannot hold comes from the DCB last set. Where one flag could
// stand for several DCB settings, the last DCB decides between them.
TEST(TermiosMap, ReportedStateTakesTheLineAndTheRestAsLastSet)
{
    // Fields termios has no room for, all unlike a fresh port's.
    const DCB last = changedDcb([](DCB &d) {
        d.DCBlength = 99;
        d.fBinary = 0;
        d.fOutxDsrFlow = 1;
        // termios does not record DTR control either, so the handshake set here must come back in
        // every case.
        d.fDtrControl = DTR_CONTROL_HANDSHAKE;
        d.fDsrSensitivity = 1;
        d.fTXContinueOnXoff = 1;
        d.fErrorChar = 1;
        d.fNull = 1;
        d.fAbortOnError = 1;
        d.XonLim = 7;
        d.XoffLim = 9;
    });
    // Starts from `last` and not from plainDcb(), so an expected DCB keeps all the unusual fields
    // above and differs only in what the line dictates.
    const auto with = [&](auto change) {
        DCB dcb = last;
        change(dcb);
        return dcb;
    };
    const struct {
        const char *label;
        tcflag_t cflag;
        tcflag_t iflag;
        DCB last;
        DCB reported; // beside `last`
    } cases[] = {
        {"8N1", CS8, 0, last, last},
        {"7 bits even, checked", CS7 | PARENB, INPCK, last, with([](DCB &d) {
             d.ByteSize = 7;
             d.Parity = EVENPARITY;
             d.fParity = 1;
         })},
        {"5 bits odd", CS5 | PARENB | PARODD, 0, last, with([](DCB &d) {
             d.ByteSize = 5;
             d.Parity = ODDPARITY;
         })},
        {"6 bits mark", CS6 | PARENB | PARODD | CMSPAR, 0, last, with([](DCB &d) {
             d.ByteSize = 6;
             d.Parity = MARKPARITY;
         })},
        {"space", CS8 | PARENB | CMSPAR, 0, last, with([](DCB &d) { d.Parity = SPACEPARITY; })},
        // Without PARENB the parity kind means nothing.
        {"kind without parity", CS8 | PARODD | CMSPAR, 0, last, last},
        {"two stop bits", CS8 | CSTOPB, 0, last, with([](DCB &d) { d.StopBits = TWOSTOPBITS; })},
        // Two stop bits in termios are one and a half if that is what was set.
        {"one and a half as set", CS5 | CSTOPB, 0, with([](DCB &d) { d.StopBits = ONE5STOPBITS; }), with([](DCB &d) {
             d.ByteSize = 5;
             d.StopBits = ONE5STOPBITS;
         })},
        {"one and a half, line has one", CS8, 0, with([](DCB &d) { d.StopBits = ONE5STOPBITS; }), last},
        {"XON/XOFF both ways", CS8, IXON | IXOFF, last, with([](DCB &d) {
             d.fOutX = 1;
             d.fInX = 1;
         })},
        // CRTSCTS with neither half set reads as both.
        {"handshake, none set", CS8 | CRTSCTS, 0, last, with([](DCB &d) {
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         })},
        {"handshake, CTS set", CS8 | CRTSCTS, 0, with([](DCB &d) {
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_TOGGLE;
         }),
         with([](DCB &d) {
             // CRTSCTS is already explained by the CTS half, so RTS_CONTROL_TOGGLE is kept and not
             // turned into a handshake.
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_TOGGLE;
         })},
        {"handshake, RTS set", CS8 | CRTSCTS, 0, with([](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }),
         with([](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; })},
        // A handshake the terminal no longer has is gone from both halves.
        {"no handshake, both set", CS8, 0, with([](DCB &d) {
             // The expected result is `last` itself: fOutxCtsFlow falls to 0 and
             // RTS_CONTROL_HANDSHAKE becomes RTS_CONTROL_ENABLE. An RTS setting other than the
             // handshake survives, as the next case shows with RTS off.
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         }),
         last},
        {"no handshake, RTS off", CS8, 0, with([](DCB &d) { d.fRtsControl = RTS_CONTROL_DISABLE; }),
         with([](DCB &d) { d.fRtsControl = RTS_CONTROL_DISABLE; })},
    };
    for (const auto &c : cases) {
        termios line{};
        line.c_cflag = c.cflag;
        line.c_iflag = c.iflag;
        // The report takes the flow characters from the line, so the line must hold the expected
        // ones. A zeroed c_cc would make every case fail on XonChar and XoffChar.
        line.c_cc[VSTART] = static_cast<cc_t>(last.XonChar);
        line.c_cc[VSTOP] = static_cast<cc_t>(last.XoffChar);
        DCB expected = c.reported;
        // The rate is passed in as an argument. The line's speed bits are 0 here and `last` says
        // 38400, so 31250 can only have come from that argument.
        expected.BaudRate = 31250;
        EXPECT_EQ(describe(reported_dcb(line, 31250, c.last)), describe(expected)) << c.label;
    }

    // The flow characters are the terminal's.
    termios line{};
    line.c_cc[VSTART] = 0xF1;
    line.c_cc[VSTOP] = 0x7F;
    const DCB dcb = reported_dcb(line, 9600, last);
    // 0xF1 does not fit a signed char, so XonChar may read as negative. The cast compares the byte
    // itself; 0x7F below needs none.
    EXPECT_EQ(static_cast<unsigned char>(dcb.XonChar), 0xF1);
    EXPECT_EQ(dcb.XoffChar, 0x7F);
}

// Every combination of what the mapping carries, from a cooked terminal:
// what is set is what is reported.
TEST(TermiosMap, EverySettableLineIsReportedAsSet)
{
    const termios cooked = cookedLine();
    int checked = 0;
    for (BYTE bits = 5; bits <= 8; ++bits) {
        for (BYTE parity = NOPARITY; parity <= SPACEPARITY; ++parity) {
            for (BYTE stop = ONESTOPBIT; stop <= TWOSTOPBITS; ++stop) {
                // The seven bits of flow pack the remaining settings: bit 0 the rate, bit 1
                // fParity, bit 2 fOutxCtsFlow, bits 3 and 4 fRtsControl, bit 5 fOutX, bit 6 fInX.
                // For example 45, binary 0101101, gives 250000 bit/s, CTS flow, RTS control 1
                // (enable) and XON/XOFF on output only.
                for (unsigned flow = 0; flow < 128; ++flow) {
                    DCB dcb = plainDcb();
                    // 115200 has a termios code and 250000 has none on Linux, so half the
                    // combinations go through custom_rate.
                    dcb.BaudRate = flow % 2 == 0 ? 115200 : 250000;
                    dcb.ByteSize = bits;
                    dcb.Parity = parity;
                    dcb.StopBits = stop;
                    dcb.fParity = flow >> 1 & 1;
                    dcb.fOutxCtsFlow = flow >> 2 & 1;
                    dcb.fRtsControl = flow >> 3 & 3;
                    dcb.fOutX = flow >> 5 & 1;
                    dcb.fInX = flow >> 6 & 1;
                    // The remainder stays within 0 to 2, the values settable() accepts; 3 would be
                    // refused. With 8 bits and stop value 2 it is 10 % 3 = 1, DTR enabled.
                    dcb.fDtrControl = (bits + stop) % 3;
                    // The two characters cover 0 to 127 and 255 down to 128, so they never
                    // coincide, and the upper half checks that bytes above 0x7F survive the trip
                    // through char and cc_t.
                    dcb.XonChar = static_cast<char>(flow);
                    dcb.XoffChar = static_cast<char>(255 - flow);
                    ASSERT_TRUE(settable(dcb));
                    const LinePlan plan = line_plan(dcb, cooked);
                    // A custom rate is read back from the kernel's numeric speed.
                    const DWORD rate = plan.custom_rate ? *plan.custom_rate : standard_rate(plan.line).value_or(0);
                    // A plan with neither a custom rate nor a code would give rate 0 here and fail
                    // the comparison, since each DCB asks for 115200 or 250000. ASSERT stops at
                    // the first mismatch, which spares up to 7680 near-identical reports.
                    const DCB reported = reported_dcb(plan.line, rate, dcb);
                    ASSERT_EQ(describe(reported), describe(dcb));
                    ++checked;
                }
            }
        }
    }
    // Guards against loops that silently run short: 4 sizes, 5 parities, 3 stop settings and 128
    // flow values make 7680.
    EXPECT_EQ(checked, 4 * 5 * 3 * 128);
}

// Stands for an empty limit. It cannot be 0, because 0 is a real limit: a first-bytes read with a
// constant of 0 does not wait at all.
constexpr long long noLimit = -1;

long long msOrNone(const std::optional<milliseconds> &limit) { return limit ? limit->count() : noLimit; }

// The total is perByte * size + base, so 30 * 4 + 60 gives 180 ms, and an empty read still gets
// its base of 60. Both parts 0 mean no total. An interval limits the gap between bytes unless it
// is 0 or MAXDWORD. MAXDWORD with both parts 0 returns at once, and MAXDWORD in interval and
// perByte with a smaller base waits for the first bytes.
TEST(TransferPlan, ReadLimitsFollowTheTimeoutForms)
{
    // The largest case, MAXDWORD * MAXDWORD + MAXDWORD, is 2^64 - 2^32: it fits an unsigned 64-bit
    // number but overflows a signed one, so the cut has to come before any conversion to
    // milliseconds. The expected 2LL * MAXDWORD is widened for a like reason, as 32 bits would
    // wrap.
    const long long longest = longest_limit.count();
    const struct {
        const char *label;
        DWORD interval, perByte, base;
        DWORD size;
        ReadEnd end;
        long long total, gap;
    } cases[] = {
        // The serial port's records: the per-byte part alone limits a read.
        {"initial record", MAXDWORD, 10, 0, 1, ReadEnd::Filled, 10, noLimit},
        {"EXTIO record", MAXDWORD, 100, 0, 1, ReadEnd::Filled, 100, noLimit},
        {"per byte and base add up", 0, 30, 60, 4, ReadEnd::Filled, 180, noLimit},
        {"base alone", MAXDWORD, 0, 500, 8, ReadEnd::Filled, 500, noLimit},
        {"nothing set: waits for every byte", 0, 0, 0, 8, ReadEnd::Filled, noLimit, noLimit},
        {"interval alone", 50, 0, 0, 8, ReadEnd::Filled, noLimit, 50},
        {"interval and total", 20, 0, 150, 8, ReadEnd::Filled, 150, 20},
        {"interval just below MAXDWORD", MAXDWORD - 1, 0, 0, 1, ReadEnd::Filled, noLimit, MAXDWORD - 1},
        {"empty read", 0, 30, 60, 0, ReadEnd::Filled, 60, noLimit},
        {"at once", MAXDWORD, 0, 0, 8, ReadEnd::AtOnce, noLimit, noLimit},
        {"first bytes", MAXDWORD, MAXDWORD, 3000, 8, ReadEnd::FirstBytes, 3000, noLimit},
        // A first-bytes read with a constant of 0 takes what is there.
        {"first bytes, no wait", MAXDWORD, MAXDWORD, 0, 8, ReadEnd::FirstBytes, 0, noLimit},
        {"first bytes, longest constant", MAXDWORD, MAXDWORD, MAXDWORD - 1, 8, ReadEnd::FirstBytes, MAXDWORD - 1,
         noLimit},
        // All three MAXDWORD is no special form: the plain limits, huge.
        {"all MAXDWORD, one byte", MAXDWORD, MAXDWORD, MAXDWORD, 1, ReadEnd::Filled, 2LL * MAXDWORD, noLimit},
        {"per-byte MAXDWORD with an interval", 5, MAXDWORD, 0, 2, ReadEnd::Filled, 2LL * MAXDWORD, 5},
        // More than the clock can add is cut to the longest limit.
        {"cut", 0, MAXDWORD, MAXDWORD, MAXDWORD, ReadEnd::Filled, longest, noLimit},
        {"cut with an interval", 7, 1000000, 0, 100000000, ReadEnd::Filled, longest, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The last two fields are the write limits, left at 0 since a read plan does not depend on
        // them.
        const ReadPlan plan = read_plan(COMMTIMEOUTS{c.interval, c.perByte, c.base, 0, 0}, c.size);
        EXPECT_EQ(plan.end, c.end);
        EXPECT_EQ(msOrNone(plan.total), c.total);
        EXPECT_EQ(msOrNone(plan.interval), c.gap);
    }
}

// Uses the same sum and the same cut as a read's total. With both parts 0 there is no limit
// whatever the size, even MAXDWORD bytes, while an empty write keeps its base: 7 * 0 + 3 gives 3
// ms.
TEST(TransferPlan, WriteLimitIsPerByteTimesSizePlusBase)
{
    const struct {
        DWORD perByte, base, size;
        long long total;
    } cases[] = {
        {100, 0, 4, 400},   // the initial record's four-byte frame
        {0, 0, 4, noLimit}, // both parts 0
        {0, 250, 4, 250},
        {7, 3, 0, 3},
        {0, 0, MAXDWORD, noLimit},
        {MAXDWORD, 0, 1, MAXDWORD},
        {MAXDWORD, MAXDWORD, MAXDWORD, longest_limit.count()},
    };
    for (const auto &c : cases) {
        // The read fields never shape a write.
        const COMMTIMEOUTS limits{MAXDWORD, MAXDWORD, 5, c.perByte, c.base};
        EXPECT_EQ(msOrNone(write_limit(limits, c.size)), c.total) << c.perByte << " x " << c.size << " + " << c.base;
    }
}

TEST(TransferPlan, TheLongestLimitStaysInTheClocksRange)
{
    // A deadline is the clock's time plus the limit, in the clock's own units.
    const auto now = std::chrono::steady_clock::now();
    // The sum converts the limit to the clock's finer units. Were longest_limit too large, the sum
    // would overflow and the deadline could land before now, ending a wait of practically
    // unlimited length at once.
    const auto deadline = now + longest_limit;
    EXPECT_GT(deadline, now);
    // The product is formed in 64 bits because MAXDWORD * 1000 would wrap in 32. It comes to about
    // 4.3e12 ms, some 136 years.
    EXPECT_GE(longest_limit, milliseconds(std::uint64_t{MAXDWORD} * 1000)); // far beyond any call's lifetime
}

} // namespace
