// Test support for the serial port: real pseudo-terminals, and helpers for
// exceptions and elapsed time.
#pragma once

#include "COM/impl/win/serial_impl.h"
#include "COM/serial.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include <gtest/gtest.h>

namespace serial_test {

// A pseudo-terminal, cooked as the kernel makes it; the port under test opens
// the slave by its path, the test plays the far end on the master. The test keeps its own slave
// descriptor so that the line settings can be read back.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return slavePath; }
    int masterFd() const { return master; }
    int slaveFd() const { return slave; }

    termios line() const;
    void setLine(const termios &settings) const;
    std::uint32_t speed() const;

    // Bytes from the far end, waited for until they can be read on the slave.
    void feed(const std::vector<std::uint8_t> &bytes) const;
    // Bytes from the far end, without waiting: for a reader already waiting.
    void send(const std::vector<std::uint8_t> &bytes) const;
    // Everything the far end received, once the line has been quiet a while.
    std::vector<std::uint8_t> drain() const;
    // Writes through the test's slave descriptor until the line takes no
    // more; returns the count written.
    std::size_t fill() const;
    // Closes the far end: the line is hung up.
    void hangUp();

private:
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// The output speed of a terminal in bit/s, any rate.
std::uint32_t terminalSpeed(int fd);

// The limits the library's EXTIO set-up gives the port.
constexpr serial::PortTimeouts extioLimits{0xFFFFFFFFu, 100, 0, 100, 0};

// Runs `action`, expects it to throw E and returns what() ("" if it did not).
template <class E>
std::string thrownText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return "";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

// Milliseconds that `action` took.
long long elapsedMs(const std::function<void()> &action);

// The Win32 device name of a path, as the platform calls take it.
std::u16string deviceName(const std::string &path);

// The path opened as the port would open it, by the test itself, for line
// settings the library never chooses; closed on destruction.
class DeviceHandle {
public:
    explicit DeviceHandle(const std::string &path);
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle &) = delete;
    DeviceHandle &operator=(const DeviceHandle &) = delete;

    HANDLE get() const { return handle; }

private:
    HANDLE handle;
};

} // namespace serial_test
