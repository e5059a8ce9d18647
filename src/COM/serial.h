// The serial port the library drives its EXTIO lamp board through.
// serial::Serial owns the platform implementation and adds the two locks;
// failures are thrown as the exceptions of COM/exceptions.h.
#pragma once

#include "COM/exceptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace serial {

// Time limits of transfers in milliseconds; the defaults are the record a
// port starts with.
struct PortTimeouts {
    std::uint32_t intervalMs = 0xFFFFFFFFu;
    std::uint32_t readBaseMs = 0;
    std::uint32_t readPerByteMs = 10;
    std::uint32_t writeBaseMs = 0;
    std::uint32_t writePerByteMs = 100;
};

// The values equal the platform's parity codes.
enum class ParityMode : std::uint32_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

// Not the platform's stop-bit codes: the implementation maps them.
enum class StopBitMode : std::uint32_t { One = 1, Two = 2, OneAndHalf = 3 };

// Handshake and control-line recipe of the port.
enum class FlowMode : std::uint32_t { None = 0, XonXoff = 1, CtsToggle = 2, LinesOn = 3 };

class Serial {
public:
    class SerialImpl;

    // A non-empty name opens the port at once.
    Serial(const std::string &portName, const PortTimeouts &limits);
    virtual ~Serial();
    Serial(const Serial &) = delete;
    Serial &operator=(const Serial &) = delete;

    // Unlocked: the caller keeps these apart from transfers.
    bool isPortOpen() const;
    void openPort();
    void closePort();
    void changeBaudRate(std::uint32_t rate);
    void changeTimeouts(const PortTimeouts &limits);

    // Under readMutex.
    std::uint32_t read(std::uint8_t *buffer, std::size_t size);
    // Under writeMutex.
    std::uint32_t write(const std::uint8_t *data, std::size_t size);
    // Under both: closes the port if it was open, renames it, and reopens it
    // only if it was open.
    void changePort(const std::string &portName);

private:
    std::unique_ptr<SerialImpl> impl;
};

} // namespace serial
