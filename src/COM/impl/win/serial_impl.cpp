/*
 * Drives one serial port through blocking Win32 calls. Opening gets the handle, then sets the
 * event mask, queues, timeouts, line state and DTR; later setting changes are stored in fields
 * and, on an open port, the timeouts and line state are written again as a whole. A refused
 * platform call mostly surfaces as IOException, and reading or writing a closed port as
 * PortNotOpenedException. read and write take no lock themselves: the guards at the end hold one
 * mutex for each direction.
 */
#include "COM/impl/win/serial_impl.h"

#include <stdexcept>

namespace serial {

namespace {

// The file and lines that every IOException names: fixed per failure site,
// so that a message reads the same on every build and platform.
const char *const sourceFile = "COM\\impl\\win";
constexpr std::int32_t lineOpen = 218;
constexpr std::int32_t lineNoHandle = 244;
constexpr std::int32_t lineTimeouts = 257;
constexpr std::int32_t lineGetState = 268;
constexpr std::int32_t lineSetState = 440;
constexpr std::int32_t lineClose = 456;
constexpr std::int32_t lineRead = 509;
constexpr std::int32_t lineWrite = 524;
constexpr std::int32_t lineMask = 693;
constexpr std::int32_t linePurge = 705;
constexpr std::int32_t lineClaimRead = 807;
constexpr std::int32_t lineReleaseRead = 815;
constexpr std::int32_t lineClaimWrite = 823;
constexpr std::int32_t lineReleaseWrite = 831;

// Built on the first call and shared from then on.
const WideString &devicePrefix()
{
    static const WideString prefix{'\\', '\\', '.', '\\'};
    return prefix;
}

// The handshake fields of each flow mode; an unknown mode leaves them as read.
struct FlowRecipe {
    FlowMode mode;
    DWORD outxCtsFlow;
    DWORD outX;
    DWORD inX;
    DWORD rtsControl;
};

// CtsToggle holds output back until CTS is on and has the driver raise RTS while bytes wait to be
// sent; XonXoff does its pausing with characters in the data stream, so RTS stays off.
constexpr FlowRecipe flowRecipes[] = {
    {FlowMode::None, 0, 0, 0, RTS_CONTROL_DISABLE},
    {FlowMode::XonXoff, 0, 1, 1, RTS_CONTROL_DISABLE},
    {FlowMode::CtsToggle, 1, 0, 0, RTS_CONTROL_TOGGLE},
    {FlowMode::LinesOn, 0, 0, 0, RTS_CONTROL_ENABLE},
};

const FlowRecipe *flowRecipeFor(FlowMode mode)
{
    for (const FlowRecipe &recipe : flowRecipes) {
        if (recipe.mode == mode) {
            return &recipe;
        }
    }
    return nullptr;
}

// Win32 takes a 32-bit count, so a larger request is cut to the maximum rather than wrapped:
// 0x100000001 would otherwise become 1. The count returned tells the caller how much was done.
DWORD transferSize(std::size_t size) { return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(size); }

void claim(HANDLE mutex, std::int32_t line, const char *description)
{
    // Waits without limit. Every result but a clean hand-over ends in the exception below, a
    // failed wait included.
    const DWORD result = WaitForSingleObject(mutex, INFINITE);
    if (result == WAIT_OBJECT_0) {
        return;
    }
    // An abandoned mutex is handed over held: give it back, so that a
    // refused claim leaves it unheld.
    if (result == WAIT_ABANDONED) {
        ReleaseMutex(mutex);
    }
    throw IOException(sourceFile, line, description);
}

void release(HANDLE mutex, std::int32_t line, const char *description)
{
    // Win32 refuses this on a thread that does not own the mutex, so claim and release belong on
    // the same thread.
    if (!ReleaseMutex(mutex)) {
        throw IOException(sourceFile, line, description);
    }
}

} // namespace

WideString widenName(const std::string &name)
{
    WideString wide;
    wide.reserve(name.size());
    for (const char c : name) {
        // Widens byte by byte with the sign and no code page: "COM3" keeps its values, while byte
        // 0xE9 becomes 0xFFE9. portNameNarrow keeps the low byte and so gets 0xE9 back.
        wide.push_back(static_cast<WCHAR>(static_cast<std::int16_t>(static_cast<signed char>(c))));
    }
    return wide;
}

DCB lineState(const DCB &reported, const LineSettings &settings)
{
    // Works on a copy and touches no port, so a setting refused below throws before any line state
    // has been written.
    DCB dcb = reported;
    dcb.BaudRate = settings.baudRate;

    if (settings.dataBits < 5 || settings.dataBits > 8) {
        throw std::invalid_argument("invalid char len");
    }
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);

    switch (settings.stopBits) {
    case StopBitMode::One:
        dcb.StopBits = ONESTOPBIT;
        break;
    case StopBitMode::OneAndHalf:
        dcb.StopBits = ONE5STOPBITS;
        break;
    case StopBitMode::Two:
        dcb.StopBits = TWOSTOPBITS;
        break;
    default:
        throw std::invalid_argument("invalid stop bit");
    }

    // Compared unsigned, so a negative value turns into a large one and the single test covers
    // both ends. What passes is stored as its plain number, which ties ParityMode's values to
    // those of the Parity field.
    if (static_cast<std::uint32_t>(settings.parity) > static_cast<std::uint32_t>(ParityMode::Space)) {
        throw std::invalid_argument("invalid parity");
    }
    dcb.Parity = static_cast<BYTE>(settings.parity);

    // Runs before the LinesOn block, which adds to its recipe. In the other modes the fields set
    // only in that block, DTR control among them, stay as the platform reported them.
    if (const FlowRecipe *recipe = flowRecipeFor(settings.flowMode)) {
        dcb.fOutxCtsFlow = recipe->outxCtsFlow;
        dcb.fOutX = recipe->outX;
        dcb.fInX = recipe->inX;
        dcb.fRtsControl = recipe->rtsControl;
    }
    if (settings.flowMode == FlowMode::LinesOn) {
        // No handshake either way, RTS and DTR held on, bytes passed as
        // they come.
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = 0;
        dcb.fErrorChar = 0;
        dcb.fNull = 0;
        dcb.fAbortOnError = 0;
        dcb.XonLim = 100;
        dcb.XoffLim = 100;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
    return dcb;
}

WideString withDevicePrefix(const WideString &name)
{
    const WideString &prefix = devicePrefix();
    // A name shorter than the prefix simply compares unequal. "COM3" becomes \\.\COM3; Win32 needs
    // this form from COM10 upwards, and it works for the lower ports too.
    if (name.compare(0, prefix.size(), prefix) == 0) {
        return name;
    }
    return prefix + name;
}

// The delegated constructor completes the object before the open is tried,
// so that a failing open runs the destructor: the mutexes, and a handle the
// open got before failing, are closed again.
Serial::SerialImpl::SerialImpl(const std::string &portName_, Closed)
    : portName(widenName(portName_)), portHandle(INVALID_HANDLE_VALUE), portOpen(false), timeouts(), baudRate(57600),
      parity(ParityMode::None), dataBits(8), stopBits(StopBitMode::One), flowMode(FlowMode::LinesOn), dtrLevel(true),
      readMutex(CreateMutexW(nullptr, FALSE, nullptr)), writeMutex(CreateMutexW(nullptr, FALSE, nullptr))
{
}

Serial::SerialImpl::SerialImpl(const std::string &portName_) : SerialImpl(portName_, Closed{})
{
    // An empty name gives a closed object, to be named by storePortName and opened by openPort
    // later.
    if (!portName.empty()) {
        openPort();
    }
}

Serial::SerialImpl::~SerialImpl()
{
    // closePort without its exception: a refused close has nobody to be
    // reported to here, and the handle is given up either way.
    if (portOpen && portHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(portHandle);
    }
    portHandle = INVALID_HANDLE_VALUE;
    portOpen = false;
    // A null handle means that CreateMutexW failed, and there is nothing to close.
    if (readMutex.handle != nullptr) {
        CloseHandle(readMutex.handle);
    }
    if (writeMutex.handle != nullptr) {
        CloseHandle(writeMutex.handle);
    }
}

void Serial::SerialImpl::openPort()
{
    if (portName.empty()) {
        throw std::invalid_argument("Empty port is invalid.");
    }
    if (portOpen) {
        throw SerialException("Serial port already open.");
    }
    const WideString device = withDevicePrefix(portName);
    // The share mode of 0 keeps everyone else off the port while it is open. Without the
    // overlapped flag, each read and write blocks until it is done or its timeout ends it.
    portHandle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (portHandle == INVALID_HANDLE_VALUE) {
        // Fetched before any string is built, since other calls may change the thread's last
        // error.
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            throw IOException(sourceFile, lineOpen, "Specified port, " + portNameNarrow() + ", does not exist.");
        }
        throw IOException(sourceFile, lineOpen, "Unknown error opening the serial port: " + std::to_string(code));
    }
    // Set before the steps below, because setMask, purgeComm and setDTR throw on a port that is
    // not marked open. If one of them fails, the mark stays, so that closePort or the destructor
    // closes the handle.
    portOpen = true;

    setMask(EV_RXCHAR);
    SetupComm(portHandle, 16384, 16384);
    purgeComm(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    applySettings();
    // Comes after applySettings, whose line state carries a DTR setting of its own, so dtrLevel
    // has the last word.
    setDTR(dtrLevel);
}

void Serial::SerialImpl::closePort()
{
    // Closing a closed port does nothing, so the call can be repeated.
    if (!portOpen) {
        return;
    }
    if (portHandle != INVALID_HANDLE_VALUE) {
        if (!CloseHandle(portHandle)) {
            const DWORD code = GetLastError();
            // Leaves both fields as they were, so the port still counts as open after a refused
            // close.
            throw IOException(sourceFile, lineClose, "Error while closing serial port: " + std::to_string(code));
        }
        portHandle = INVALID_HANDLE_VALUE;
    }
    portOpen = false;
}

void Serial::SerialImpl::applySettings()
{
    if (portHandle == INVALID_HANDLE_VALUE) {
        throw IOException(sourceFile, lineNoHandle, "Invalid file descriptor, is the serial port open?");
    }

    // The platform's record has each per-byte part ahead of its constant.
    COMMTIMEOUTS limits{};
    // Win32 allows a read its constant plus the multiplier for each byte asked for: with
    // readBaseMs 50 and readPerByteMs 2, a 10-byte read gets 70 ms. The interval limits the gap
    // between two bytes.
    limits.ReadIntervalTimeout = timeouts.intervalMs;
    limits.ReadTotalTimeoutMultiplier = timeouts.readPerByteMs;
    limits.ReadTotalTimeoutConstant = timeouts.readBaseMs;
    limits.WriteTotalTimeoutMultiplier = timeouts.writePerByteMs;
    limits.WriteTotalTimeoutConstant = timeouts.writeBaseMs;
    if (!SetCommTimeouts(portHandle, &limits)) {
        throw IOException(sourceFile, lineTimeouts, "Error setting timeouts.");
    }

    // Fields the recipe does not name go back as the platform reported them.
    DCB dcb{};
    dcb.DCBlength = 28; // the record's size on Windows
    if (!GetCommState(portHandle, &dcb)) {
        throw IOException(sourceFile, lineGetState, "Error getting the serial port state.");
    }

    dcb = lineState(dcb, LineSettings{baudRate, parity, dataBits, stopBits, flowMode});

    if (!SetCommState(portHandle, &dcb)) {
        // A refused line state closes the port altogether, so later calls see a closed port
        // instead of one with unknown settings. The failures above leave it open.
        CloseHandle(portHandle);
        portHandle = INVALID_HANDLE_VALUE;
        portOpen = false;
        throw IOException(sourceFile, lineSetState, "Error setting serial port settings.");
    }
}

void Serial::SerialImpl::changeBaudRate(std::uint32_t rate)
{
    // Stored whether or not the port is open: a closed port picks the rate up in openPort. If
    // applying it throws, the new rate stays stored.
    baudRate = rate;
    if (portOpen) {
        applySettings();
    }
}

void Serial::SerialImpl::changeTimeouts(const PortTimeouts &limits)
{
    // Goes the same way as the baud rate, so the line state is written again along with the
    // limits.
    timeouts = limits;
    if (portOpen) {
        applySettings();
    }
}

void Serial::SerialImpl::setMask(std::uint32_t mask)
{
    if (!portOpen) {
        throw PortNotOpenedException("Serial::setMask");
    }
    if (!SetCommMask(portHandle, mask)) {
        throw IOException(sourceFile, lineMask, "Error setting the comm event mask!");
    }
}

bool Serial::SerialImpl::purgeComm(std::uint32_t actions)
{
    if (!portOpen) {
        throw PortNotOpenedException("Serial::purgeComm");
    }
    if (!PurgeComm(portHandle, actions)) {
        throw IOException(sourceFile, linePurge, "Error purging comms!!");
    }
    return true;
}

BOOL Serial::SerialImpl::setDTR(bool level)
{
    if (!portOpen) {
        throw PortNotOpenedException("Serial::setDTR");
    }
    // Hands back the platform's own result, so a refusal shows as FALSE and not as an exception.
    return EscapeCommFunction(portHandle, level ? SETDTR : CLRDTR);
}

// Takes effect at the next openPort; a handle already open keeps its port.
void Serial::SerialImpl::storePortName(const std::string &portName_) { portName = widenName(portName_); }

std::string Serial::SerialImpl::portNameNarrow() const
{
    std::string narrow;
    narrow.reserve(portName.size());
    for (const WCHAR c : portName) {
        narrow.push_back(static_cast<char>(static_cast<unsigned>(c) & 0xFFu));
    }
    return narrow;
}

std::uint32_t Serial::SerialImpl::read(std::uint8_t *buffer, std::size_t size)
{
    if (!portOpen) {
        throw PortNotOpenedException("Serial::read");
    }
    DWORD count = 0;
    if (!ReadFile(portHandle, buffer, transferSize(size), &count, nullptr)) {
        const DWORD code = GetLastError();
        throw IOException(sourceFile, lineRead, "Error while reading from the serial port: " + std::to_string(code));
    }
    // May be less than size, and 0 when the timeouts run out before a byte arrives; neither is an
    // error.
    return count;
}

std::uint32_t Serial::SerialImpl::write(const std::uint8_t *data, std::size_t size)
{
    if (!portOpen) {
        throw PortNotOpenedException("Serial::write");
    }
    DWORD count = 0;
    if (!WriteFile(portHandle, data, transferSize(size), &count, nullptr)) {
        const DWORD code = GetLastError();
        throw IOException(sourceFile, lineWrite, "Error while writing to the serial port: " + std::to_string(code));
    }
    // Can fall short of size if the write timeout ends the call; the rest is not sent again here.
    return count;
}

// The mutexes' primitives: the Win32 calls under them carry no annotations.
void Serial::SerialImpl::claimReadLock() NO_THREAD_SAFETY_ANALYSIS
{
    claim(readMutex.handle, lineClaimRead, "Error claiming read mutex.");
}

void Serial::SerialImpl::releaseReadLock() NO_THREAD_SAFETY_ANALYSIS
{
    release(readMutex.handle, lineReleaseRead, "Error releasing read mutex.");
}

void Serial::SerialImpl::claimWriteLock() NO_THREAD_SAFETY_ANALYSIS
{
    claim(writeMutex.handle, lineClaimWrite, "Error claiming write mutex.");
}

void Serial::SerialImpl::releaseWriteLock() NO_THREAD_SAFETY_ANALYSIS
{
    release(writeMutex.handle, lineReleaseWrite, "Error releasing write mutex.");
}

// Shared by both directions through member pointers. If the claim throws, the guard was never
// built and its destructor does not run, so a mutex that was not obtained is not released either.
Serial::SerialImpl::LockGuard::LockGuard(SerialImpl &impl_, Operation claim_, Operation release_,
                                         MutexHandle SerialImpl::*mutex_)
    : impl(impl_), release(release_), mutex(mutex_), exceptionsAtEntry(std::uncaught_exceptions())
{
    (impl.*claim_)();
}

// May throw on the normal path, where a refused release is reported as an IOException; destructors
// are noexcept unless told otherwise, and that would end the process.
Serial::SerialImpl::LockGuard::~LockGuard() noexcept(false)
{
    // Compared with the count at entry, not with zero: a guard built while another exception is
    // being handled by a destructor starts at 1, and leaving normally, 1 > 1 is false, so its
    // release is still checked.
    if (std::uncaught_exceptions() > exceptionsAtEntry) {
        // An exception is already leaving the scope; a second one would end
        // the process, so a refused release goes unreported and that
        // exception carries on.
        ReleaseMutex((impl.*mutex).handle);
        return;
    }
    (impl.*release)();
}

// Claims only the read mutex, so it does not wait for a holder of the write guard.
Serial::SerialImpl::ReadLockGuard::ReadLockGuard(SerialImpl &impl_)
    : LockGuard(impl_, &SerialImpl::claimReadLock, &SerialImpl::releaseReadLock, &SerialImpl::readMutex)
{
}

// Claims only the write mutex, the counterpart for the other direction.
Serial::SerialImpl::WriteLockGuard::WriteLockGuard(SerialImpl &impl_)
    : LockGuard(impl_, &SerialImpl::claimWriteLock, &SerialImpl::releaseWriteLock, &SerialImpl::writeMutex)
{
}

} // namespace serial
