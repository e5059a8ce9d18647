// The Win32 communications API over termios. Ports are opened non-blocking
// and every transfer waits with poll() against the deadlines its
// COMMTIMEOUTS give, so a call never blocks past its limit.
#include "device_names.h"
#include "handles.h"
#include "line_speed.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kivio_posix {

namespace {

using Clock = std::chrono::steady_clock;

// A DCB for a port nobody has set up yet: what a Linux tty does on open
// (DTR and RTS raised, no handshake), with the usual queue thresholds.
DCB fresh_dcb()
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    return dcb;
}

class CommPort : public KernelObject {
public:
    CommPort(int fd_, bool terminal_) : fd(fd_), terminal(terminal_) {}
    // Closing the descriptor also drops its exclusive lock.
    ~CommPort() override { ::close(fd); }

    const int fd;
    const bool terminal;

    COMMTIMEOUTS timeouts()
    {
        std::lock_guard<std::mutex> guard(lock);
        return limits;
    }
    void set_timeouts(const COMMTIMEOUTS &value)
    {
        std::lock_guard<std::mutex> guard(lock);
        limits = value;
    }
    // The DCB as last set: termios has no room for some of its fields, which
    // are reported back as they were given.
    DCB settings()
    {
        std::lock_guard<std::mutex> guard(lock);
        return dcb;
    }
    void set_settings(const DCB &value)
    {
        std::lock_guard<std::mutex> guard(lock);
        dcb = value;
    }

private:
    std::mutex lock;
    COMMTIMEOUTS limits{};
    DCB dcb = fresh_dcb();
};

// The port behind a handle for the comm calls, which need a terminal.
std::shared_ptr<CommPort> find_terminal(HANDLE handle)
{
    auto port = find_object<CommPort>(handle);
    if (port && !port->terminal) {
        set_last_error(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return port;
}

BOOL fail(DWORD code)
{
    set_last_error(code);
    return FALSE;
}

// What ReadFile and WriteFile check before they move a byte: the count
// starts at 0, the handle is a port, and the call is a synchronous one.
std::shared_ptr<CommPort> transfer_port(HANDLE handle, const void *buffer, DWORD size, LPDWORD count,
                                        LPOVERLAPPED overlapped)
{
    if (count != nullptr) {
        *count = 0;
    }
    auto port = find_object<CommPort>(handle);
    if (port && (overlapped != nullptr || (buffer == nullptr && size > 0))) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return port;
}

struct StandardSpeed {
    DWORD rate;
    speed_t code;
};

constexpr StandardSpeed standard_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::optional<DWORD> standard_rate(speed_t code)
{
    for (const auto &entry : standard_speeds) {
        if (entry.code == code) {
            return entry.rate;
        }
    }
    return std::nullopt;
}

std::optional<speed_t> standard_speed(DWORD rate)
{
    for (const auto &entry : standard_speeds) {
        if (entry.rate == rate) {
            return entry.code;
        }
    }
    return std::nullopt;
}

// Best effort on the modem lines: a pty has none and refuses with ENOTTY,
// which must not stop the rest of the settings.
bool set_line(int fd, int line, bool raised)
{
    if (ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &line) == 0) {
        return true;
    }
    return errno == ENOTTY || errno == EINVAL;
}

// Milliseconds until the deadline, rounded up so that a wait never ends
// early; -1 (no limit) without one.
int poll_wait(const std::optional<Clock::time_point> &deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

std::optional<Clock::time_point> total_deadline(Clock::time_point start, DWORD per_byte, DWORD base, DWORD size)
{
    const std::uint64_t ms = std::uint64_t{per_byte} * size + base;
    if (ms == 0) {
        return std::nullopt;
    }
    return start + std::chrono::milliseconds(ms);
}

// Waits for the descriptor to be ready for `events` until the deadline.
// False with the last error set on failure; `ready` tells whether it is.
bool wait_ready(int fd, short events, const std::optional<Clock::time_point> &deadline, bool &ready)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = poll(&entry, 1, poll_wait(deadline));
        if (result > 0) {
            ready = true;
            return true;
        }
        if (result == 0) {
            if (deadline && Clock::now() < *deadline) {
                continue; // woke a little early
            }
            ready = false;
            return true;
        }
        if (errno != EINTR) {
            fail_errno();
            return false;
        }
    }
}

} // namespace

} // namespace kivio_posix

using namespace kivio_posix;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE)
{
    if (creationDisposition != OPEN_EXISTING) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!device_path(fileName, path)) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // The device namespace opens only devices: anything that is not a
    // character device is no port, and is not even opened (opening a FIFO
    // or a device could have effects of its own).
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        set_last_error(win32_error(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISCHR(status.st_mode)) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    const bool reading = (desiredAccess & GENERIC_READ) != 0;
    const bool writing = (desiredAccess & GENERIC_WRITE) != 0;
    int flags = reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
    flags |= O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A serial device node with no port behind it refuses with EIO.
        set_last_error(errno == EIO ? ERROR_FILE_NOT_FOUND : win32_error(errno));
        return INVALID_HANDLE_VALUE;
    }

    // A character device that is no terminal (/dev/null, /dev/zero) is no
    // port either.
    if (isatty(fd) != 1) {
        ::close(fd);
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // No sharing takes the lock exclusively, sharing takes it shared, so each
    // refuses the other as Win32 does. An advisory lock binds root too, which
    // TIOCEXCL does not.
    if (flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        set_last_error(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : win32_error(errno));
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }

    std::shared_ptr<CommPort> port;
    try {
        port = std::make_shared<CommPort>(fd, isatty(fd) == 1);
    } catch (const std::bad_alloc &) {
        ::close(fd);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = register_object(std::move(port));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL SetupComm(HANDLE port, DWORD, DWORD)
{
    // The kernel sizes its own queues.
    return find_terminal(port) ? TRUE : FALSE;
}

BOOL SetCommMask(HANDLE port, DWORD)
{
    // Nothing here waits for line events, so there is nothing to record.
    return find_terminal(port) ? TRUE : FALSE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if ((flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Transfers are synchronous and end on their own limits: the abort
    // actions have nothing to abort.
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    if (output || input) {
        const int queue = output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH;
        if (tcflush(port->fd, queue) != 0) {
            return fail_errno();
        }
    }
    return TRUE;
}

BOOL GetCommState(HANDLE handle, LPDCB dcb)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if (dcb == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    termios line{};
    if (tcgetattr(port->fd, &line) != 0) {
        return fail_errno();
    }
    // A standard speed is read from termios; only another one needs the
    // kernel's numeric speed fields (which an ioctl interposer such as the
    // USB simulation's may not pass on).
    std::uint32_t speed = 0;
    if (const auto rate = standard_rate(cfgetospeed(&line))) {
        speed = *rate;
    } else if (!get_line_speed(port->fd, speed)) {
        return fail_errno();
    }

    DCB state = port->settings();
    state.DCBlength = dcb->DCBlength;
    state.BaudRate = speed;

    switch (line.c_cflag & CSIZE) {
    case CS5:
        state.ByteSize = 5;
        break;
    case CS6:
        state.ByteSize = 6;
        break;
    case CS7:
        state.ByteSize = 7;
        break;
    default:
        state.ByteSize = 8;
        break;
    }

    if ((line.c_cflag & PARENB) == 0) {
        state.Parity = NOPARITY;
    } else if ((line.c_cflag & CMSPAR) != 0) {
        state.Parity = (line.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    } else {
        state.Parity = (line.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    }
    state.fParity = (line.c_iflag & INPCK) != 0;

    // termios knows one or two stop bits; one and a half is two on the
    // wire of a 5-bit line and is reported as it was set.
    if ((line.c_cflag & CSTOPB) == 0) {
        state.StopBits = ONESTOPBIT;
    } else if (state.StopBits != ONE5STOPBITS) {
        state.StopBits = TWOSTOPBITS;
    }

    // CRTSCTS is CTS output flow and RTS input handshake at once.
    if ((line.c_cflag & CRTSCTS) == 0) {
        state.fOutxCtsFlow = 0;
        if (state.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            state.fRtsControl = RTS_CONTROL_ENABLE;
        }
    } else if (!state.fOutxCtsFlow && state.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        state.fOutxCtsFlow = 1;
        state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }

    state.fOutX = (line.c_iflag & IXON) != 0;
    state.fInX = (line.c_iflag & IXOFF) != 0;
    state.XonChar = static_cast<char>(line.c_cc[VSTART]);
    state.XoffChar = static_cast<char>(line.c_cc[VSTOP]);

    *dcb = state;
    return TRUE;
}

BOOL SetCommState(HANDLE handle, LPDCB dcb)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        dcb->StopBits > TWOSTOPBITS || dcb->fDtrControl > DTR_CONTROL_HANDSHAKE) {
        return fail(ERROR_INVALID_PARAMETER);
    }

    termios line{};
    if (tcgetattr(port->fd, &line) != 0) {
        return fail_errno();
    }

    // Raw: bytes pass both ways untouched, with no line editing, signals,
    // echo or output processing.
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                           IXON | IXOFF | IXANY | IMAXBEL | IUTF8);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;

    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    line.c_cflag |= sizes[dcb->ByteSize - 5];

    switch (dcb->Parity) {
    case ODDPARITY:
        line.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        line.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        line.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case SPACEPARITY:
        line.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb->fParity) {
        line.c_iflag |= INPCK;
    }
    if (dcb->StopBits != ONESTOPBIT) {
        line.c_cflag |= CSTOPB;
    }
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        line.c_cflag |= CRTSCTS;
    }
    if (dcb->fOutX) {
        line.c_iflag |= IXON;
    }
    if (dcb->fInX) {
        line.c_iflag |= IXOFF;
    }
    line.c_cc[VSTART] = static_cast<cc_t>(dcb->XonChar);
    line.c_cc[VSTOP] = static_cast<cc_t>(dcb->XoffChar);

    const auto standard = standard_speed(dcb->BaudRate);
    if (standard && cfsetspeed(&line, *standard) != 0) {
        return fail_errno();
    }
    if (tcsetattr(port->fd, TCSANOW, &line) != 0) {
        return fail_errno();
    }
    if (!standard && !set_custom_line_speed(port->fd, dcb->BaudRate)) {
        return fail_errno();
    }

    // DTR handshake and RTS toggling have no termios counterpart: the lines
    // are held raised and lowered respectively.
    const bool dtr = dcb->fDtrControl != DTR_CONTROL_DISABLE;
    if (!set_line(port->fd, TIOCM_DTR, dtr)) {
        return fail_errno();
    }
    if (dcb->fRtsControl != RTS_CONTROL_HANDSHAKE &&
        !set_line(port->fd, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE)) {
        return fail_errno();
    }

    port->set_settings(*dcb);
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if (timeouts == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    port->set_timeouts(*timeouts);
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE handle, DWORD function)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if (function != SETDTR && function != CLRDTR) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    int line = TIOCM_DTR;
    if (ioctl(port->fd, function == SETDTR ? TIOCMBIS : TIOCMBIC, &line) != 0) {
        return fail_errno();
    }
    return TRUE;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    auto port = transfer_port(handle, buffer, size, bytesRead, overlapped);
    if (!port) {
        return FALSE;
    }

    const COMMTIMEOUTS t = port->timeouts();
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::duration> gap; // longest wait between two bytes
    bool at_once = false;               // return with whatever is waiting
    bool first_byte_ends = false;       // return as soon as anything came
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        at_once = true;
    } else if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
               t.ReadTotalTimeoutConstant != MAXDWORD) {
        first_byte_ends = true;
        deadline = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
    } else {
        deadline = total_deadline(start, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, size);
        if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD) {
            gap = std::chrono::milliseconds(t.ReadIntervalTimeout);
        }
    }

    auto *bytes = static_cast<unsigned char *>(buffer);
    DWORD got = 0;
    while (got < size) {
        const ssize_t n = ::read(port->fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            if (first_byte_ends) {
                break;
            }
            continue;
        }
        if (n == 0) {
            // A terminal reads nothing only once it has been hung up; a file
            // is at its end, which is no failure.
            if (port->terminal) {
                fail(ERROR_GEN_FAILURE);
                return FALSE;
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return fail_errno();
        }
        if (at_once) {
            break;
        }
        auto wait_until = deadline;
        if (gap && got > 0) {
            const auto gap_end = Clock::now() + *gap;
            if (!wait_until || gap_end < *wait_until) {
                wait_until = gap_end;
            }
        }
        bool ready = false;
        if (!wait_ready(port->fd, POLLIN, wait_until, ready)) {
            return FALSE;
        }
        if (!ready) {
            break; // a limit passed: return what came
        }
    }
    if (bytesRead != nullptr) {
        *bytesRead = got;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    auto port = transfer_port(handle, buffer, size, bytesWritten, overlapped);
    if (!port) {
        return FALSE;
    }

    const COMMTIMEOUTS t = port->timeouts();
    const auto deadline =
        total_deadline(Clock::now(), t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, size);

    const auto *bytes = static_cast<const unsigned char *>(buffer);
    DWORD sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(port->fd, bytes + sent, size - sent);
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return fail_errno();
        }
        bool ready = false;
        if (!wait_ready(port->fd, POLLOUT, deadline, ready)) {
            return FALSE;
        }
        if (!ready) {
            break; // the limit passed: report what went
        }
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = sent;
    }
    return TRUE;
}
