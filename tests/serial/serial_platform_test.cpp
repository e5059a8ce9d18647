// The POSIX layer beneath the serial port, called directly.
#include "platform/posix/device_names.h"
#include "serial_support.h"
#include "print_case.h"

#include <thread>

namespace {

using namespace serial_test;

// Opens with a share mode of 0 unless told otherwise, which makes the handle exclusive. The caller
// owns the handle and has to close it.
HANDLE openPort(const std::u16string &name, DWORD shareMode = 0)
{
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
}

TEST(SerialPlatformNames, MapToDevices)
{
    // COMn maps to ttyS(n-1), so COM10 gives /dev/ttyS9, in either letter case and with or without
    // the device prefix. An absolute path passes through. Number 0, a leading zero, trailing
    // characters, a doubled prefix and a bare device name are refused.
    const struct {
        std::u16string name;
        const char *path; // null: no device
    } cases[] = {
        {u"\\\\.\\COM1", "/dev/ttyS0"},
        {u"\\\\.\\COM10", "/dev/ttyS9"},
        {u"\\\\.\\com3", "/dev/ttyS2"},
        {u"COM4", "/dev/ttyS3"},
        {u"\\\\.\\/dev/ttyUSB0", "/dev/ttyUSB0"},
        {u"/dev/ttyACM1", "/dev/ttyACM1"},
        {u"\\\\.\\COM0", nullptr},
        {u"\\\\.\\COM01", nullptr},
        {u"\\\\.\\COM", nullptr},
        {u"\\\\.\\COM2x", nullptr},
        {u"\\\\.\\COM999", nullptr},
        {u"\\\\.\\ttyUSB0", nullptr},
        {u"\\\\.\\\\\\.\\COM1", nullptr},
        {u"", nullptr},
    };
    for (const auto &c : cases) {
        std::string path;
        const bool found = kivio_posix::device_path(c.name.c_str(), path);
        const std::string label(c.name.begin(), c.name.end());
        EXPECT_EQ(found, c.path != nullptr) << label;
        if (found && c.path != nullptr) {
            EXPECT_EQ(path, c.path) << label;
        }
    }
}

TEST(SerialPlatformOpen, NoSharingRefusesEveryOtherOpenUntilClosed)
{
    Pty pty;
    HANDLE first = openPort(deviceName(pty.path()));
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Neither asking for no sharing nor for read and write sharing (3) helps the second open: the
    // first handle's share mode of 0 decides.
    for (DWORD share : {0u, 3u}) {
        EXPECT_EQ(openPort(deviceName(pty.path()), share), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = openPort(deviceName(pty.path()));
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

TEST(SerialPlatformOpen, ClosedHandlesAreInvalidAndErrorsArePerThread)
{
    Pty pty;
    HANDLE port = openPort(deviceName(pty.path()));
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_FALSE(CloseHandle(port));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The thread's failed open sets its own last error; the main thread must still see the one
    // left by the second CloseHandle.
    std::thread([] {
        EXPECT_EQ(openPort(u"\\\\.\\/dev/kivio-no-such-port"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    std::uint8_t byte = 0;
    // Starts at a value no one-byte read could give, so the check below shows that the failed read
    // wrote 0.
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(port, &byte, 1, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct PlatformReadCase {
    const char *name;
    COMMTIMEOUTS limits;
    std::vector<std::uint8_t> waiting;
    DWORD size;
    DWORD count;
    // The lower bounds sit about 10 ms under the nominal wait, to allow for timer rounding, and
    // the upper ones are loose for slow machines. TotalIsPerByteTimesSizePlusBase waits 30 * 4 +
    // 60 = 180 ms, so at least 170 is asked for. FirstByteEndsWhenSomethingIsWaiting allows 1500
    // ms, which a read that sat out its 3000 ms limit would exceed.
    long long minMs;
    long long maxMs;
};

class SerialPlatformRead : public testing::TestWithParam<PlatformReadCase> {};

// The COMMTIMEOUTS forms the serial port never uses, as Win32 defines them.
TEST_P(SerialPlatformRead, FollowsTheTimeoutRules)
{
    const PlatformReadCase &c = GetParam();
    Pty pty;
    HANDLE port = openPort(deviceName(pty.path()));
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb)); // the line runs raw from here
    COMMTIMEOUTS limits = c.limits;
    ASSERT_TRUE(SetCommTimeouts(port, &limits));
    if (!c.waiting.empty()) {
        pty.feed(c.waiting);
    }
    std::vector<std::uint8_t> buffer(c.size);
    DWORD count = 0;
    // Running out of time is no failure: ReadFile still returns true, and the short count alone
    // tells that bytes are missing.
    const long long ms = elapsedMs([&] { EXPECT_TRUE(ReadFile(port, buffer.data(), c.size, &count, nullptr)); });
    EXPECT_EQ(count, c.count);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    CloseHandle(port);
}

INSTANTIATE_TEST_SUITE_P(
    SerialForms, SerialPlatformRead,
    testing::Values(
        // A gap between bytes ends the read once something came.
        PlatformReadCase{"IntervalEndsAfterFirstBytes", {50, 0, 0, 0, 0}, {1, 2}, 8, 2, 40, 2000},
        // Nothing yet: the interval does not run before the first byte.
        PlatformReadCase{"IntervalWithTotalNothingCame", {20, 0, 150, 0, 0}, {}, 8, 0, 140, 2000},
        // Per-byte and constant parts add up.
        PlatformReadCase{"TotalIsPerByteTimesSizePlusBase", {0, 30, 60, 0, 0}, {}, 4, 0, 170, 2000},
        // Return at once with what is there, else wait for the first byte.
        PlatformReadCase{"FirstByteEndsWhenSomethingIsWaiting", {MAXDWORD, MAXDWORD, 3000, 0, 0}, {5}, 8, 1, 0, 1500},
        PlatformReadCase{"FirstByteEndsNothingCame", {MAXDWORD, MAXDWORD, 100, 0, 0}, {}, 8, 0, 90, 2000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialPlatformMutex, RecursiveAndOwnerChecked)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    std::thread([&] {
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    // Two waits by the owner need two releases; the third finds the mutex unowned and is refused
    // like a stranger's.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // An abandoned mutex is handed over held, then serves normally.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0); }).join();
    // The thread ended while holding the mutex. WAIT_ABANDONED still grants ownership, so this
    // wait has to be matched by a release as well.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

} // namespace
