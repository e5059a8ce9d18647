// The serial classes on a COM port under Wine: the real comm API of Windows,
// on a pseudo-terminal whose far end (com_peer.py) sends every byte back and
// logs the line settings each chunk arrived at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "COM/serial.h"
#include "platform/win32.h"
#include "print_case.h"

namespace {

using serial::IOException;
using serial::PortTimeouts;
using serial::Serial;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *port_name = "COM5"; // com_peer.py links it to the pty
const PortTimeouts extio_limits{0xFFFFFFFFu, 100, 0, 100, 0};

bool under_wine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// Every chunk the far end took, as "38400 8N1 aa0102".
std::vector<std::string> peer_log()
{
    std::vector<std::string> lines;
    const char *path = std::getenv("KIVIO_COM_PEER_LOG");
    if (path == nullptr)
        return lines;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

// Waits until the far end has logged this many bytes in all.
std::vector<std::string> peer_log_after(std::size_t bytes)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<std::string> lines = peer_log();
        std::size_t seen = 0;
        for (const std::string &line : lines)
            seen += (line.size() - line.rfind(' ') - 1) / 2;
        if (seen >= bytes || Clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reads until size bytes came back or a few seconds went by.
Bytes read_back(Serial &port, std::size_t size)
{
    Bytes all;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (all.size() < size && Clock::now() < deadline) {
        std::uint8_t buffer[512];
        const std::uint32_t n = port.read(buffer, std::min(sizeof buffer, size - all.size()));
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

std::string hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

class ComPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KIVIO_COM_PEER_LOG") == nullptr)
            GTEST_SKIP() << "needs com_peer.py behind " << port_name;
    }
};

TEST_F(ComPort, FrameArrivesRawAtTheRateOfTheLamps)
{
    Serial port(port_name, extio_limits);
    ASSERT_TRUE(port.isPortOpen());
    port.changeBaudRate(38400);
    // Line feed, carriage return, XON, XOFF: a cooked line would change them.
    const Bytes frame = {0x8A, 0x0D, 0x11, 0x13};
    EXPECT_EQ(port.write(frame.data(), frame.size()), 4u);
    EXPECT_EQ(read_back(port, frame.size()), frame);
    EXPECT_EQ(peer_log_after(4), (std::vector<std::string>{"38400 8N1 " + hex(frame)}));
}

TEST_F(ComPort, EveryByteValuePassesBothWays)
{
    Serial port(port_name, extio_limits);
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(port.write(all.data(), all.size()), 256u);
    EXPECT_EQ(read_back(port, all.size()), all);
    std::string arrived;
    for (const std::string &line : peer_log_after(256)) {
        EXPECT_EQ(line.rfind("57600 8N1 ", 0), 0u) << "the rate a port opens at: " << line;
        arrived += line.substr(line.rfind(' ') + 1);
    }
    EXPECT_EQ(arrived, hex(all));
}

struct LimitCase {
    const char *name;
    Bytes sent_back; // what the far end hands back before the read
    std::size_t size;
    std::uint32_t count;
};

class ComPortLimits : public ComPort, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ComPortLimits, ReadReturnsWhatCameWithinTheLimit)
{
    const LimitCase &c = GetParam();
    Serial port(port_name, extio_limits);
    if (!c.sent_back.empty()) {
        port.write(c.sent_back.data(), c.sent_back.size());
        peer_log_after(c.sent_back.size());
    }
    Bytes buffer(c.size, 0xEE);
    const auto start = Clock::now();
    const std::uint32_t count = port.read(buffer.data(), buffer.size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(count, c.count);
    buffer.resize(count);
    EXPECT_EQ(buffer, Bytes(c.sent_back.begin(), c.sent_back.begin() + count));
    // 100 ms for the whole read: it waits that long for what is missing.
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 1500);
}

INSTANTIATE_TEST_SUITE_P(ExtioLimits, ComPortLimits,
                         ::testing::Values(LimitCase{"NothingCame", {}, 1, 0},
                                           LimitCase{"TwoOfEight", {0x01, 0x02}, 8, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ComPortNames, MissingPortIsReportedByName)
{
    // Not COM1: Wine maps it to /dev/ttyS0, which exists here.
    try {
        Serial port("COM7", extio_limits);
        FAIL() << "COM7 opened";
    } catch (const IOException &e) {
        EXPECT_STREQ(e.what(), "IO Exception: Specified port, COM7, does not exist., file COM\\impl\\win, line 218.");
    }
}

TEST_F(ComPort, SecondOpenOfThePortIsRefused)
{
    if (under_wine())
        GTEST_SKIP() << "Wine lets a second open with share mode 0 through; Windows refuses it with error 5";
    Serial first(port_name, extio_limits);
    try {
        Serial second(port_name, extio_limits);
        FAIL() << "the port opened twice";
    } catch (const IOException &e) {
        EXPECT_STREQ(e.what(),
                     "IO Exception: Unknown error opening the serial port: 5, file COM\\impl\\win, line 218.");
    }
}

} // namespace
