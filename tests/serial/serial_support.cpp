/*
 * Plays the far end of a kernel pseudo-terminal, so that a port opened on the slave path meets
 * real line behaviour. Bytes go out and are collected on the master, while a second slave
 * descriptor reads settings, watches the input queue or stuffs the line. Waiting is done by poll
 * or short sleeps. A pty that cannot be created throws; the other checked calls record gtest
 * failures.
 */
#include "serial_support.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace serial_test {

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool readable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    // False on a timeout, a poll error or a hang-up without data.
    return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

} // namespace

Pty::Pty()
{
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    slavePath = name;
    setNonBlocking(master);
    // On a blocking slave, fill() would sleep inside write once the line is full, instead of
    // seeing the write fail.
    setNonBlocking(slave);
}

Pty::~Pty()
{
    // hangUp() leaves -1, so the master is not closed twice.
    if (master >= 0) {
        close(master);
    }
    close(slave);
}

termios Pty::line() const
{
    termios settings{};
    EXPECT_EQ(tcgetattr(slave, &settings), 0);
    return settings;
}

void Pty::setLine(const termios &settings) const { EXPECT_EQ(tcsetattr(slave, TCSANOW, &settings), 0); }

std::uint32_t Pty::speed() const { return terminalSpeed(slave); }

void Pty::send(const std::vector<std::uint8_t> &bytes) const
{
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void Pty::feed(const std::vector<std::uint8_t> &bytes) const
{
    send(bytes);
    ASSERT_TRUE(readable(slave, 5000)) << "fed bytes never reached the slave";
    // Let the rest of a longer feed catch up with its first byte.
    int waiting = 0;
    for (int i = 0; i < 100; ++i) {
        if (ioctl(slave, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(bytes.size())) {
            break;
        }
        usleep(1000);
    }
}

std::vector<std::uint8_t> Pty::drain() const
{
    std::vector<std::uint8_t> received;
    std::uint8_t chunk[4096];
    // Each chunk restarts the 200 ms wait; an idle line costs one wait and gives an empty vector.
    while (readable(master, 200)) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        received.insert(received.end(), chunk, chunk + n);
    }
    return received;
}

std::size_t Pty::fill() const
{
    std::vector<std::uint8_t> block(4096, 0x55);
    std::size_t total = 0;
    // The far end's queue is filled in steps; stop once it has stayed full.
    for (int quiet = 0; quiet < 3;) {
        const ssize_t n = write(slave, block.data(), block.size());
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            // Any progress restarts the count: only three refusals in a row, 20 ms apart, end the
            // loop.
            quiet = 0;
        } else {
            ++quiet;
            usleep(20000);
        }
    }
    return total;
}

void Pty::hangUp()
{
    close(master);
    master = -1;
}

long long elapsedMs(const std::function<void()> &action)
{
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Widens byte by byte, which suits ASCII paths: /dev/pts/3 becomes \\.\/dev/pts/3.
std::u16string deviceName(const std::string &path) { return u"\\\\.\\" + std::u16string(path.begin(), path.end()); }

DeviceHandle::DeviceHandle(const std::string &path)
    : handle(CreateFileW(deviceName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr))
{
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
}

DeviceHandle::~DeviceHandle()
{
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

} // namespace serial_test
