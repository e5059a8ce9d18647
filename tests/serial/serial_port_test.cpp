// Opening, closing and the line settings of the port, on pseudo-terminals.
#include "serial_support.h"
#include "print_case.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace serial_test;
using serial::FlowMode;
using serial::IOException;
using serial::LineSettings;
using serial::ParityMode;
using serial::PortNotOpenedException;
using serial::PortTimeouts;
using serial::Serial;
using serial::SerialException;
using serial::StopBitMode;
using Impl = serial::Serial::SerialImpl;

const std::string missingPath = "/dev/kivio-no-such-port";

// The text repeats the name exactly as the caller gave it, device prefix included, rather than the
// device it maps to.
std::string missingText(const std::string &name)
{
    return "IO Exception: Specified port, " + name + ", does not exist., file COM\\impl\\win, line 218.";
}

// Proves that the port still carries data, not merely that it claims to be open. The whole drained
// vector is compared, so a stray extra byte fails too.
void expectWriteArrives(Serial &port, const Pty &pty)
{
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(pty.drain(), std::vector<std::uint8_t>{0x5A});
}

TEST(SerialPortOpen, EmptyNameIsRefusedAndTheObjectStaysClosed)
{
    // Constructing with an empty name neither opens nor throws, and other tests here use that to
    // get a closed port. The refusal comes from the explicit openPort().
    Serial port("", PortTimeouts{});
    EXPECT_FALSE(port.isPortOpen());
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { port.openPort(); }), "Empty port is invalid.");
    EXPECT_FALSE(port.isPortOpen());
}

TEST(SerialPortOpen, SecondOpenIsRefusedWithoutDisturbingTheOpenPort)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    ASSERT_TRUE(port.isPortOpen());
    // The refusal has to come before the held handle is touched; the write below would fail if the
    // second open had closed or replaced it.
    EXPECT_EQ(thrownText<SerialException>([&] { port.openPort(); }),
              "SerialException Serial port already open. failed.");
    EXPECT_TRUE(port.isPortOpen());
    expectWriteArrives(port, pty);
}

struct MissingCase {
    const char *name;
    std::string port;
    std::string mapsTo; // a device that must be absent for the case to hold
};

class SerialPortMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(SerialPortMissing, NamesThePortAndStaysClosed)
{
    const MissingCase &c = GetParam();
    struct stat st;
    // COM9 means /dev/ttyS8, which a machine may really have. The open could then end differently,
    // so the case is skipped instead of failing.
    if (stat(c.mapsTo.c_str(), &st) == 0) {
        GTEST_SKIP() << c.mapsTo << " exists on this machine";
    }
    // The name is set after construction so that the exception comes from openPort() and the
    // object survives to be asked for its state; a throwing constructor leaves no object to ask.
    Serial port("", PortTimeouts{});
    port.changePort(c.port);
    EXPECT_EQ(thrownText<IOException>([&] { port.openPort(); }), missingText(c.port));
    EXPECT_FALSE(port.isPortOpen());
    // Opening at construction reports the same.
    EXPECT_EQ(thrownText<IOException>([&] { Serial direct(c.port, PortTimeouts{}); }), missingText(c.port));
}

INSTANTIATE_TEST_SUITE_P(SerialNames, SerialPortMissing,
                         testing::Values(MissingCase{"ComNine", "COM9", "/dev/ttyS8"},
                                         MissingCase{"AbsolutePath", missingPath, missingPath},
                                         MissingCase{"Prefixed", "\\\\.\\" + missingPath, missingPath},
                                         MissingCase{"NeitherPathNorCom", "EXTIO", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// Code 5 is ERROR_ACCESS_DENIED, the platform's answer to a second open of an exclusive port. It
// gets the generic text with the number, whereas a missing device gets the text that names the
// port.
TEST(SerialPortOpen, PortHeldByAnotherOpenIsRefusedWithCodeFiveUntilClosed)
{
    Pty pty;
    Serial holder(pty.path(), PortTimeouts{});
    Serial second("", PortTimeouts{});
    second.changePort(pty.path());
    EXPECT_EQ(thrownText<IOException>([&] { second.openPort(); }),
              "IO Exception: Unknown error opening the serial port: 5, file COM\\impl\\win, line 218.");
    EXPECT_FALSE(second.isPortOpen());
    expectWriteArrives(holder, pty);

    holder.closePort();
    holder.closePort(); // closing a closed port does nothing
    EXPECT_FALSE(holder.isPortOpen());
    second.openPort();
    EXPECT_TRUE(second.isPortOpen());
}

TEST(SerialPortOpen, DestroyingTheObjectClosesThePort)
{
    Pty pty;
    {
        // A non-empty name opens the port during construction. The end of this scope has to
        // release the exclusive handle, or the open that follows would be refused with code 5.
        Impl port(pty.path());
        EXPECT_TRUE(port.isPortOpen());
    }
    Serial again(pty.path(), PortTimeouts{});
    EXPECT_TRUE(again.isPortOpen());
}

// Only terminal devices are ports: a settings line naming a file, /dev/null,
// a FIFO or a directory must not be opened, let alone written over by the
// EXTIO frames that follow.
TEST(SerialPortOpen, WhatIsNoTerminalDeviceDoesNotExistAsAPort)
{
    char directory[] = "/tmp/kivio-serial-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/file";
    const std::string fifo = std::string(directory) + "/fifo";
    const std::string contents = "keep me";
    {
        std::FILE *out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(contents.c_str(), out);
        std::fclose(out);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string &path : {file, std::string("/dev/null"), fifo, std::string(directory)}) {
        SCOPED_TRACE(path);
        // Each path is tried twice: directly at the platform layer, which must report it as not
        // found, and then through the port, which must turn that into its missing-port text.
        HANDLE handle = CreateFileW(deviceName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // Reached if the expectation above failed; closing keeps a wrongly opened handle from
        // affecting the rest of the loop.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);

        Impl port("");
        // Stores the name without opening, so the exception below can come from nowhere but
        // openPort().
        port.storePortName(path);
        EXPECT_EQ(thrownText<IOException>([&] { port.openPort(); }), missingText(path));
        EXPECT_FALSE(port.isPortOpen());
    }

    // Reads the file back to show that the refused opens neither truncated nor wrote to it. One
    // byte fewer than the buffer is read, which keeps the terminating zero for the string
    // comparison.
    std::FILE *in = std::fopen(file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char read_back[32] = {};
    EXPECT_EQ(std::fread(read_back, 1, sizeof read_back - 1, in), contents.size());
    std::fclose(in);
    EXPECT_EQ(std::string(read_back), contents);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(directory);
}

TEST(SerialPortName, DevicePrefixIsAddedOnlyWhenMissing)
{
    // Only the complete four-character prefix at the start counts as present. Without its last
    // backslash, or with a question mark in place of the dot, the name is taken as plain and gets
    // the prefix in front. An empty name becomes the bare prefix.
    const struct {
        std::u16string name;
        std::u16string device;
    } cases[] = {
        {u"COM3", u"\\\\.\\COM3"},
        {u"\\\\.\\COM3", u"\\\\.\\COM3"},
        {u"\\\\.\\", u"\\\\.\\"},
        {u"\\\\.", u"\\\\.\\\\\\."},
        {u"", u"\\\\.\\"},
        {u"\\\\?\\COM3", u"\\\\.\\\\\\?\\COM3"},
        {u"/dev/ttyUSB0", u"\\\\.\\/dev/ttyUSB0"},
    };
    for (const auto &c : cases) {
        const serial::WideString name(c.name.begin(), c.name.end());
        const serial::WideString device(c.device.begin(), c.device.end());
        EXPECT_TRUE(serial::withDevicePrefix(name) == device) << std::string(c.name.begin(), c.name.end());
    }
}

TEST(SerialPortName, PrefixedAndPlainNamesOpenTheSamePort)
{
    Pty pty;
    // The pseudo-terminal stays the same while the port is rebuilt on each pass, so the second
    // open also depends on the first port's destructor having closed its handle.
    for (const std::string &name : {pty.path(), "\\\\.\\" + pty.path()}) {
        Serial port(name, PortTimeouts{});
        EXPECT_TRUE(port.isPortOpen()) << name;
        expectWriteArrives(port, pty);
    }
}

TEST(SerialPortName, BytesCarryOverBothWays)
{
    // Sign extension on the way in, the low byte on the way out.
    const std::string name = "/dev/caf\xC3\xA9-\x7F\x80\xFF";
    // Each byte widens as a signed char: 0xC3 becomes 0xFFC3 and 0x80 becomes 0xFF80, while 0x7F
    // keeps its value. Narrowing drops the high byte, so 0xFFC3 gives 0xC3 back and the name
    // survives unchanged, also in the error text.
    const serial::WideString wide = serial::widenName(name);
    ASSERT_EQ(wide.size(), name.size());
    EXPECT_EQ(wide[1], u'd');
    // "/dev/caf" fills indexes 0 to 7, so index 8 holds the first byte above 0x7F.
    EXPECT_EQ(wide[8], 0xFFC3);
    EXPECT_EQ(wide[11], 0x007F);
    EXPECT_EQ(wide[12], 0xFF80);
    EXPECT_EQ(wide[13], 0xFFFF);
    Impl port("");
    port.storePortName(name);
    EXPECT_EQ(port.portNameNarrow(), name);
    EXPECT_EQ(thrownText<IOException>([&] { port.openPort(); }), missingText(name));
}

// storePortName changes nothing but the name for the next open. The first byte must therefore
// arrive at the old device, and the second, after closing and reopening, at the new one.
TEST(SerialPortName, StoringANameLeavesTheOpenPortAsItIs)
{
    Pty first, second;
    Impl port(first.path());
    port.storePortName(second.path());
    EXPECT_TRUE(port.isPortOpen());
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(first.drain(), std::vector<std::uint8_t>{0x42});
    port.closePort();
    port.openPort();
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(second.drain(), std::vector<std::uint8_t>{0x42});
}

TEST(SerialPortSettings, TheLibraryLineReachesThePort)
{
    Pty pty;
    Serial port("", PortTimeouts{});
    // The speed is set while the object has neither a name nor a handle, so it must be remembered
    // and applied by openPort().
    port.changeBaudRate(38400);
    port.changePort(pty.path());
    port.openPort();

    const termios line = pty.line();
    EXPECT_EQ(cfgetospeed(&line), B38400);
    EXPECT_EQ(pty.speed(), 38400u);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // All three flags clear means no parity, one stop bit and no hardware flow control.
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(line.c_cflag & CREAD, 0u);
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    // Raw: no line editing, echo, signals, flow control or translation.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | INPCK), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
}

TEST(SerialPortSettings, ConstructedPortRunsAtItsInitialSpeed)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    // No speed was asked for, so this is the one the object starts with; later tests rely on it to
    // tell a reapplied line from a disturbed one.
    EXPECT_EQ(pty.speed(), 57600u);
}

TEST(SerialPortSettings, BaudRateIsAppliedAtOnceOnlyWhileOpen)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    port.changeBaudRate(115200);
    EXPECT_EQ(pty.speed(), 115200u);

    port.closePort();
    port.changeBaudRate(9600);
    // With the port closed the new rate is merely stored: the line keeps 115200 until the
    // reopening applies 9600.
    EXPECT_EQ(pty.speed(), 115200u);
    port.openPort();
    EXPECT_EQ(pty.speed(), 9600u);
}

// Puts the line into a state the port would never choose.
void disturb(const Pty &pty)
{
    termios cooked = pty.line();
    // These flags are off on a line the port has set up, and 1200 is not its speed, so each of
    // them shows whether the settings were applied again.
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_oflag |= OPOST;
    cfsetspeed(&cooked, B1200);
    pty.setLine(cooked);
}

TEST(SerialPortSettings, TimeoutsReapplyTheLineSettingsOnlyWhileOpen)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    disturb(pty);
    // Changing the timeouts applies the complete line settings again, not just the limits: the
    // speed returns from 1200 to 57600 and the raw mode comes back.
    port.changeTimeouts(extioLimits);
    EXPECT_EQ(pty.speed(), 57600u);
    EXPECT_EQ(pty.line().c_lflag & (ICANON | ECHO), 0u);

    port.closePort();
    disturb(pty);
    port.changeTimeouts(PortTimeouts{});
    // On a closed port the same call leaves the device alone, so the disturbed state is still
    // there.
    EXPECT_EQ(pty.speed(), 1200u);
    EXPECT_NE(pty.line().c_lflag & ICANON, 0u);
}

class SerialPortSpeed : public testing::TestWithParam<std::uint32_t> {};

TEST_P(SerialPortSpeed, ReachesTheLineUnchanged)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    port.changeBaudRate(GetParam());
    // The speed is compared as a plain number, because a rate such as 31250 has no termios B
    // constant to compare with.
    EXPECT_EQ(pty.speed(), GetParam());
    // And back to a standard rate from it.
    port.changeBaudRate(38400);
    EXPECT_EQ(pty.speed(), 38400u);
}

// Standard rates of both worlds and rates that neither knows.
INSTANTIATE_TEST_SUITE_P(SerialRates, SerialPortSpeed,
                         testing::Values(110u, 14400u, 115200u, 128000u, 256000u, 31250u, 250000u));

TEST(SerialPortSettings, RefusedLineSettingsCloseThePortForAFreshOpen)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    // No line runs at 0 bit/s: the platform refuses the state.
    EXPECT_EQ(thrownText<IOException>([&] { port.changeBaudRate(0); }),
              "IO Exception: Error setting serial port settings., file COM\\impl\\win, line 440.");
    EXPECT_FALSE(port.isPortOpen());

    // The handle went with it: another object can take the port.
    {
        // Opens are exclusive, so this constructor would throw if the failed change had left the
        // old handle open. The scope then frees the port again for the reopening below.
        Serial other(pty.path(), PortTimeouts{});
    }
    // Sets a valid rate while the port is closed, so that the fresh open has one to apply.
    port.changeBaudRate(38400);
    port.openPort();
    EXPECT_EQ(pty.speed(), 38400u);
}

// The settings the library runs with; each case below changes one of them.
constexpr LineSettings libraryLine{38400, ParityMode::None, 8, StopBitMode::One, FlowMode::LinesOn};

// The state the platform reports for a port just opened by the test.
DCB reportedState(const DeviceHandle &device)
{
    // lineState starts from such a reported state and overwrites the fields it is responsible for;
    // the others go back to the platform as they were read.
    DCB dcb{};
    dcb.DCBlength = 28;
    EXPECT_TRUE(GetCommState(device.get(), &dcb));
    return dcb;
}

struct RejectedCase {
    const char *name;
    LineSettings line;
    const char *text;
};

// The library's line with one change made to it.
template <class Change>
LineSettings changed(Change change)
{
    // Works on a copy, so a case states just what differs and the shared settings stay as they are
    // for the next one.
    LineSettings line = libraryLine;
    change(line);
    return line;
}

class SerialPortRejected : public testing::TestWithParam<RejectedCase> {};

TEST_P(SerialPortRejected, NamesTheSetting)
{
    // No device is involved: lineState itself must refuse the value, before a state could reach
    // the platform. An empty DCB is enough as its starting point.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { serial::lineState(DCB{}, GetParam().line); }), GetParam().text);
}

// The values lie just outside what is accepted: data bits run from 5 to 8, so 4 and 9 are tried,
// and parity runs from 0 to 4, so 5 is. The casts make enum values that match no mode.
INSTANTIATE_TEST_SUITE_P(
    SerialSettings, SerialPortRejected,
    testing::Values(RejectedCase{"NineDataBits", changed([](LineSettings &l) { l.dataBits = 9; }), "invalid char len"},
                    RejectedCase{"FourDataBits", changed([](LineSettings &l) { l.dataBits = 4; }), "invalid char len"},
                    RejectedCase{"StopBitsZero",
                                 changed([](LineSettings &l) { l.stopBits = static_cast<StopBitMode>(0); }),
                                 "invalid stop bit"},
                    RejectedCase{"StopBitsFour",
                                 changed([](LineSettings &l) { l.stopBits = static_cast<StopBitMode>(4); }),
                                 "invalid stop bit"},
                    RejectedCase{"ParityFive", changed([](LineSettings &l) { l.parity = static_cast<ParityMode>(5); }),
                                 "invalid parity"}),
    [](const auto &info) { return std::string(info.param.name); });

struct StopBitCase {
    const char *name;
    StopBitMode mode;
    // termios has a single flag, CSTOPB, for more than one stop bit, so Two and OneAndHalf look
    // alike on the line. The DCB value tells them apart.
    bool twoStopFlag;
    BYTE dcbStopBits;
};

class SerialPortStopBits : public testing::TestWithParam<StopBitCase> {};

TEST_P(SerialPortStopBits, ReachTheLineAndReadBack)
{
    const StopBitCase &c = GetParam();
    Pty pty;
    DeviceHandle device(pty.path());
    // One and a half stop bits belong to 5-bit lines.
    const LineSettings line = changed([&](LineSettings &l) {
        l.stopBits = c.mode;
        l.dataBits = 5;
    });
    DCB dcb = serial::lineState(reportedState(device), line);
    EXPECT_EQ(dcb.StopBits, c.dcbStopBits);
    ASSERT_TRUE(SetCommState(device.get(), &dcb));

    EXPECT_EQ((pty.line().c_cflag & CSTOPB) != 0, c.twoStopFlag);
    // A pseudo-terminal does not keep the 5-bit size, so its flags cannot separate 1.5 stop bits
    // from 2. Reading the right value back shows that the platform layer remembers what it was
    // given.
    EXPECT_EQ(reportedState(device).StopBits, c.dcbStopBits);
}

INSTANTIATE_TEST_SUITE_P(SerialStopBits, SerialPortStopBits,
                         testing::Values(StopBitCase{"One", StopBitMode::One, false, ONESTOPBIT},
                                         StopBitCase{"Two", StopBitMode::Two, true, TWOSTOPBITS},
                                         StopBitCase{"OneAndHalf", StopBitMode::OneAndHalf, true, ONE5STOPBITS}),
                         [](const auto &info) { return std::string(info.param.name); });

// A pty carries 8 bits without parity whatever it is asked for (the kernel
// resets both), so the other framings can only be seen to be accepted.
TEST(SerialPortSettings, EveryValidFramingIsAccepted)
{
    Pty pty;
    DeviceHandle device(pty.path());
    // Four sizes by five parities give 20 framings, each set on top of the state left by the one
    // before.
    for (std::uint32_t bits = 5; bits <= 8; ++bits) {
        for (std::uint32_t parity = 0; parity <= 4; ++parity) {
            const LineSettings line = changed([&](LineSettings &l) {
                l.parity = static_cast<ParityMode>(parity);
                l.dataBits = bits;
            });
            DCB dcb = serial::lineState(reportedState(device), line);
            EXPECT_EQ(dcb.ByteSize, bits);
            EXPECT_EQ(dcb.Parity, parity);
            EXPECT_TRUE(SetCommState(device.get(), &dcb)) << bits << " bits, parity " << parity;
        }
    }
}

// A DCB unlike anything a recipe produces, so that "as read" shows.
DCB markedState(HANDLE port)
{
    // Starts from the reported state so that speed and framing stay valid. The character-handling
    // fields then get the opposite of what LinesOn sets, and the limits 7 and 9 and the characters
    // 0x01 and 0x02 differ from its 100, 0x11 and 0x13.
    DCB dcb{};
    EXPECT_TRUE(GetCommState(port, &dcb));
    dcb.fBinary = 0;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    // Output flow control on with input off is a pairing that none of the recipes sets; together
    // with the RTS handshake below it makes untouched flow fields recognisable.
    dcb.fOutX = 1;
    dcb.fInX = 0;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fAbortOnError = 1;
    dcb.XonLim = 7;
    dcb.XoffLim = 9;
    dcb.XonChar = 0x01;
    dcb.XoffChar = 0x02;
    return dcb;
}

// The four fields that each known flow mode sets for itself. For an unknown mode they are expected
// to keep the marked values.
struct FlowFields {
    unsigned outxCtsFlow, outX, inX, rtsControl;
};

struct RecipeCase {
    const char *name;
    FlowMode mode;
    FlowFields flow;
    bool linesOn;       // the character-handling fields are set too
    tcflag_t lineFlags; // of CRTSCTS on c_cflag, IXON and IXOFF on c_iflag
};

class SerialPortFlow : public testing::TestWithParam<RecipeCase> {};

// The recipe's state goes to the platform and is read back from it, as
// applySettings hands it over.
TEST_P(SerialPortFlow, RecipeSetsItsFieldsAndKeepsTheRest)
{
    const RecipeCase &c = GetParam();
    Pty pty;
    DeviceHandle device(pty.path());
    // The marks must be on the device before the recipe is built, because reportedState reads them
    // back as the recipe's base. Without this step a field that was kept could not be told from
    // one that was set.
    DCB marked = markedState(device.get());
    ASSERT_TRUE(SetCommState(device.get(), &marked));

    DCB recipe = serial::lineState(reportedState(device), changed([&](LineSettings &l) { l.flowMode = c.mode; }));
    ASSERT_TRUE(SetCommState(device.get(), &recipe));

    const DCB dcb = reportedState(device);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.flow.outxCtsFlow);
    EXPECT_EQ(dcb.fOutX, c.flow.outX);
    EXPECT_EQ(dcb.fInX, c.flow.inX);
    EXPECT_EQ(dcb.fRtsControl, c.flow.rtsControl);
    // Never named by a recipe.
    EXPECT_EQ(dcb.fOutxDsrFlow, 1u);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
    // LinesOn overwrites these fields as well. The other modes must leave them as markedState put
    // them, which is why the second branch repeats its values.
    if (c.linesOn) {
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fParity, 0u);
        EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fDsrSensitivity, 0u);
        EXPECT_EQ(dcb.fErrorChar, 0u);
        EXPECT_EQ(dcb.fNull, 0u);
        EXPECT_EQ(dcb.fAbortOnError, 0u);
        EXPECT_EQ(dcb.XonLim, 100);
        EXPECT_EQ(dcb.XoffLim, 100);
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
    } else {
        EXPECT_EQ(dcb.fBinary, 0u);
        EXPECT_EQ(dcb.fParity, 1u);
        EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
        EXPECT_EQ(dcb.fDsrSensitivity, 1u);
        EXPECT_EQ(dcb.fErrorChar, 1u);
        EXPECT_EQ(dcb.fNull, 1u);
        EXPECT_EQ(dcb.fAbortOnError, 1u);
        EXPECT_EQ(dcb.XonLim, 7);
        EXPECT_EQ(dcb.XoffLim, 9);
        EXPECT_EQ(dcb.XonChar, 0x01);
        EXPECT_EQ(dcb.XoffChar, 0x02);
    }

    const termios line = pty.line();
    // The flags come from two different termios words, but their bits do not overlap, so they can
    // be joined and compared at once. The unknown mode keeps CTS flow and output XON/XOFF on and
    // input off, which gives CRTSCTS | IXON without IXOFF.
    EXPECT_EQ((line.c_cflag & CRTSCTS) | (line.c_iflag & (IXON | IXOFF)), c.lineFlags);
    // The start and stop characters follow the DCB for every mode, also where software flow
    // control is off.
    EXPECT_EQ(line.c_cc[VSTART], static_cast<cc_t>(dcb.XonChar));
    EXPECT_EQ(line.c_cc[VSTOP], static_cast<cc_t>(dcb.XoffChar));
    EXPECT_EQ(pty.speed(), 38400u);
}

// Mode 7 matches no recipe, so its row holds the flow values of markedState. In the other rows
// CRTSCTS follows the CTS field, IXON the output field and IXOFF the input field.
INSTANTIATE_TEST_SUITE_P(
    SerialRecipes, SerialPortFlow,
    testing::Values(RecipeCase{"None", FlowMode::None, {0, 0, 0, RTS_CONTROL_DISABLE}, false, 0},
                    RecipeCase{"XonXoff", FlowMode::XonXoff, {0, 1, 1, RTS_CONTROL_DISABLE}, false, IXON | IXOFF},
                    RecipeCase{"CtsToggle", FlowMode::CtsToggle, {1, 0, 0, RTS_CONTROL_TOGGLE}, false, CRTSCTS},
                    RecipeCase{"LinesOn", FlowMode::LinesOn, {0, 0, 0, RTS_CONTROL_ENABLE}, true, 0},
                    RecipeCase{
                        "Unknown", static_cast<FlowMode>(7), {1, 1, 0, RTS_CONTROL_HANDSHAKE}, false, CRTSCTS | IXON}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialPortControl, DtrOnAPtyIsRefusedWithoutAnException)
{
    Pty pty;
    Impl port(pty.path());
    // A pseudo-terminal has no modem lines, so the request cannot be carried out. That is reported
    // as 0 with the reason in the last error, and the port stays open and still accepts a purge.
    EXPECT_EQ(port.setDTR(true), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(port.setDTR(false), 0);
    EXPECT_TRUE(port.purgeComm(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_TRUE(port.isPortOpen());
}

TEST(SerialPortControl, PurgeDropsWaitingInput)
{
    Pty pty;
    Impl port(pty.path());
    // The largest first limit with the others at 0 is the Win32 form for returning at once with
    // whatever is buffered. The read below can then find nothing without blocking.
    port.changeTimeouts(PortTimeouts{0xFFFFFFFFu, 0, 0, 0, 0});
    pty.feed({1, 2, 3});
    EXPECT_TRUE(port.purgeComm(PURGE_RXCLEAR));
    std::uint8_t buffer[3];
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0u);
}

// Each operation checks for an open port before it does anything else and puts its own name into
// the exception, so a caller can tell which call came too early.
TEST(SerialPortControl, OperationsOnAClosedPortNameThemselves)
{
    Impl port("");
    const struct {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { port.setMask(EV_RXCHAR); }, "PortNotOpenedException Serial::setMask failed."},
        {[&] { port.purgeComm(PURGE_RXCLEAR); }, "PortNotOpenedException Serial::purgeComm failed."},
        {[&] { port.setDTR(true); }, "PortNotOpenedException Serial::setDTR failed."},
        {[&] {
             std::uint8_t b;
             port.read(&b, 1);
         },
         "PortNotOpenedException Serial::read failed."},
        {[&] {
             const std::uint8_t b = 0;
             port.write(&b, 1);
         },
         "PortNotOpenedException Serial::write failed."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(thrownText<PortNotOpenedException>(c.call), c.text);
    }
    // applySettings reports a closed port differently from the operations above: as an IOException
    // with its own text, so a handler for PortNotOpenedException alone would not be the one that
    // matches here.
    EXPECT_EQ(thrownText<IOException>([&] { port.applySettings(); }),
              "IO Exception: Invalid file descriptor, is the serial port open?, file COM\\impl\\win, line 244.");
}

TEST(SerialPortSettings, ChangesOnAClosedPortWaitForTheOpen)
{
    Pty pty;
    Serial port("", PortTimeouts{});
    port.changeBaudRate(19200);
    port.changeTimeouts(extioLimits);
    EXPECT_FALSE(port.isPortOpen());
    // Naming a port on a closed object does not open it; that takes the explicit openPort() below.
    port.changePort(pty.path());
    EXPECT_FALSE(port.isPortOpen());
    port.openPort();
    EXPECT_EQ(pty.speed(), 19200u);
    std::uint8_t byte = 0;
    // Nothing is waiting on the line, so the read lasts as long as its limits allow. Taking at
    // least 80 ms shows that the timeouts given before the open are in force afterwards.
    const long long ms = elapsedMs([&] { EXPECT_EQ(port.read(&byte, 1), 0u); });
    EXPECT_GE(ms, 80);
}

} // namespace
