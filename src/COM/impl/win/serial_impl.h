// serial::Serial::SerialImpl: every setting of the port, its handle and its
// two mutexes, written against the Win32 communications API.
#pragma once

#include "COM/serial.h"
#include "platform/thread_safety.h"
#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace serial {

using WideString = std::basic_string<WCHAR>;

// The device name for a port name: "\\.\" in front, unless it is there.
WideString withDevicePrefix(const WideString &name);

// A port name as the platform takes it: each byte one character, by sign
// extension, so that ASCII is unchanged.
WideString widenName(const std::string &name);

// The line settings that applySettings hands to the platform.
struct LineSettings {
    std::uint32_t baudRate;
    ParityMode parity;
    std::uint32_t dataBits;
    StopBitMode stopBits;
    FlowMode flowMode;
};

// The DCB recipe: the state the platform reported, with the line settings
// and the flow mode's fields put in; every other field stays as reported.
// Throws std::invalid_argument for data bits other than 5 to 8, an unknown
// stop-bit mode or parity; an unknown flow mode leaves the flow fields be.
DCB lineState(const DCB &reported, const LineSettings &settings);

// A Win32 mutex handle as the thread-safety analysis sees it: a lock.
struct CAPABILITY("mutex") MutexHandle {
    explicit MutexHandle(HANDLE handle_) : handle(handle_) {}
    HANDLE handle;
};

class Serial::SerialImpl {
public:
    // A non-empty name opens the port at once; its failures leave here.
    explicit SerialImpl(const std::string &portName);
    virtual ~SerialImpl();
    SerialImpl(const SerialImpl &) = delete;
    SerialImpl &operator=(const SerialImpl &) = delete;

    void openPort();
    void closePort();
    bool isPortOpen() const { return portOpen; }
    // Time limits first, then the line settings.
    void applySettings();
    void changeBaudRate(std::uint32_t rate);
    void changeTimeouts(const PortTimeouts &limits);

    void setMask(std::uint32_t mask);
    bool purgeComm(std::uint32_t actions);
    // The platform's result: nonzero when the line was set.
    BOOL setDTR(bool level);

    // Renames only; the name takes effect at the next openPort. Under both
    // mutexes, so that no transfer is under way.
    void storePortName(const std::string &portName) REQUIRES(readMutex, writeMutex);
    std::string portNameNarrow() const;

    // read under readMutex, write under writeMutex, as serial::Serial takes them.
    std::uint32_t read(std::uint8_t *buffer, std::size_t size) REQUIRES(readMutex);
    std::uint32_t write(const std::uint8_t *data, std::size_t size) REQUIRES(writeMutex);

    void claimReadLock() ACQUIRE(readMutex);
    void releaseReadLock() RELEASE(readMutex);
    void claimWriteLock() ACQUIRE(writeMutex);
    void releaseWriteLock() RELEASE(writeMutex);

    // Holds one of the two mutexes for a scope: claimed on entry, released
    // on every way out, exceptions included. The claim and the release go
    // through member pointers, which the analysis cannot follow; it takes the
    // two guards below at their word (it does not look into constructors and
    // destructors) for which mutex each holds.
    class LockGuard {
    public:
        LockGuard(const LockGuard &) = delete;
        LockGuard &operator=(const LockGuard &) = delete;
        // Throws a refused release, unless an exception is already leaving
        // the scope (see the definition).
        ~LockGuard() noexcept(false);

    protected:
        using Operation = void (SerialImpl::*)();
        LockGuard(SerialImpl &impl, Operation claim, Operation release, MutexHandle SerialImpl::*mutex);

    private:
        SerialImpl &impl;
        Operation release;
        MutexHandle SerialImpl::*mutex;
        int exceptionsAtEntry;
    };
    class SCOPED_CAPABILITY ReadLockGuard : public LockGuard {
    public:
        explicit ReadLockGuard(SerialImpl &impl) ACQUIRE(impl.readMutex);
        ~ReadLockGuard() noexcept(false) RELEASE() = default;
    };
    class SCOPED_CAPABILITY WriteLockGuard : public LockGuard {
    public:
        explicit WriteLockGuard(SerialImpl &impl) ACQUIRE(impl.writeMutex);
        ~WriteLockGuard() noexcept(false) RELEASE() = default;
    };

private:
    WideString portName;
    HANDLE portHandle;
    // Read without a lock by callers that poll whether the port is up.
    std::atomic<bool> portOpen;
    PortTimeouts timeouts;
    std::uint32_t baudRate;
    ParityMode parity;
    std::uint32_t dataBits;
    StopBitMode stopBits;
    FlowMode flowMode;
    bool dtrLevel;
    MutexHandle readMutex;
    MutexHandle writeMutex;

    struct Closed {};
    SerialImpl(const std::string &portName, Closed);
};

} // namespace serial
