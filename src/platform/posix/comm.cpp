// The Win32 communications API over termios. Ports are opened non-blocking
// and every transfer waits with poll() against the deadlines its
// COMMTIMEOUTS give, so a call never blocks past its limit.
#include "device_names.h"
#include "handles.h"
#include "line_speed.h"
#include "termios_map.h"
#include "transfer_plan.h"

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

std::optional<Clock::time_point> deadline_after(Clock::time_point start,
                                                const std::optional<std::chrono::milliseconds> &limit)
{
    if (!limit) {
        return std::nullopt;
    }
    return start + *limit;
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

// Opens a Win32 access mask's way: never as the controlling terminal and
// never blocking, as every transfer waits with poll().
int open_flags(DWORD desiredAccess)
{
    const bool reading = (desiredAccess & GENERIC_READ) != 0;
    const bool writing = (desiredAccess & GENERIC_WRITE) != 0;
    const int flags = reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
    return flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
}

// The descriptor of the terminal device at `path`; -1 with the last error
// set when there is none.
int open_terminal(const std::string &path, int flags)
{
    // The device namespace opens only devices: anything that is not a
    // character device is no port, and is not even opened (opening a FIFO
    // or a device could have effects of its own).
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        set_last_error(win32_error(errno));
        return -1;
    }
    if (!S_ISCHR(status.st_mode)) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return -1;
    }

    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A serial device node with no port behind it refuses with EIO.
        set_last_error(errno == EIO ? ERROR_FILE_NOT_FOUND : win32_error(errno));
        return -1;
    }

    // A character device that is no terminal (/dev/null, /dev/zero) is no
    // port either.
    if (isatty(fd) != 1) {
        ::close(fd);
        set_last_error(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    return fd;
}

// No sharing takes the lock exclusively, sharing takes it shared, so each
// refuses the other as Win32 does. An advisory lock binds root too, which
// TIOCEXCL does not. False with the last error set when refused.
bool lock_port(int fd, DWORD shareMode)
{
    if (flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        set_last_error(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : win32_error(errno));
        return false;
    }
    return true;
}

// A handle for the port on fd, which it then owns; closes fd on failure.
HANDLE register_port(int fd)
{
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

HANDLE fail_open(DWORD code)
{
    set_last_error(code);
    return INVALID_HANDLE_VALUE;
}

// Reads into `bytes` until the plan ends the read. False with the last error
// set on failure; `got` counts what came.
bool receive(const CommPort &port, unsigned char *bytes, DWORD size, const ReadPlan &plan, DWORD &got)
{
    const auto deadline = deadline_after(Clock::now(), plan.total);
    while (got < size) {
        const ssize_t n = ::read(port.fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            if (plan.end == ReadEnd::FirstBytes) {
                return true;
            }
            continue;
        }
        if (n == 0) {
            // A terminal reads nothing only once it has been hung up; a file
            // is at its end, which is no failure.
            if (port.terminal) {
                set_last_error(ERROR_GEN_FAILURE);
                return false;
            }
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            fail_errno();
            return false;
        }
        if (plan.end == ReadEnd::AtOnce) {
            return true;
        }
        auto wait_until = deadline;
        if (plan.interval && got > 0) {
            const auto gap_end = Clock::now() + *plan.interval;
            if (!wait_until || gap_end < *wait_until) {
                wait_until = gap_end;
            }
        }
        bool ready = false;
        if (!wait_ready(port.fd, POLLIN, wait_until, ready)) {
            return false;
        }
        if (!ready) {
            return true; // a limit passed: return what came
        }
    }
    return true;
}

// Writes `bytes` until all went or the limit passes. False with the last
// error set on failure; `sent` counts what went.
bool send(const CommPort &port, const unsigned char *bytes, DWORD size,
          const std::optional<std::chrono::milliseconds> &limit, DWORD &sent)
{
    const auto deadline = deadline_after(Clock::now(), limit);
    while (sent < size) {
        const ssize_t n = ::write(port.fd, bytes + sent, size - sent);
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            fail_errno();
            return false;
        }
        bool ready = false;
        if (!wait_ready(port.fd, POLLOUT, deadline, ready)) {
            return false;
        }
        if (!ready) {
            return true; // the limit passed: report what went
        }
    }
    return true;
}

} // namespace

} // namespace kivio_posix

using namespace kivio_posix;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE)
{
    if (creationDisposition != OPEN_EXISTING) {
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    std::string path;
    if (!device_path(fileName, path)) {
        return fail_open(ERROR_FILE_NOT_FOUND);
    }
    const int fd = open_terminal(path, open_flags(desiredAccess));
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    if (!lock_port(fd, shareMode)) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return register_port(fd);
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
    std::uint32_t rate = 0;
    if (const auto standard = standard_rate(line)) {
        rate = *standard;
    } else if (!get_line_speed(port->fd, rate)) {
        return fail_errno();
    }
    DCB last = port->settings();
    last.DCBlength = dcb->DCBlength;
    *dcb = reported_dcb(line, rate, last);
    return TRUE;
}

BOOL SetCommState(HANDLE handle, LPDCB dcb)
{
    auto port = find_terminal(handle);
    if (!port) {
        return FALSE;
    }
    if (dcb == nullptr || !settable(*dcb)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    termios current{};
    if (tcgetattr(port->fd, &current) != 0) {
        return fail_errno();
    }
    const LinePlan plan = line_plan(*dcb, current);
    if (tcsetattr(port->fd, TCSANOW, &plan.line) != 0) {
        return fail_errno();
    }
    if (plan.custom_rate && !set_custom_line_speed(port->fd, *plan.custom_rate)) {
        return fail_errno();
    }
    if (!set_line(port->fd, TIOCM_DTR, plan.dtr)) {
        return fail_errno();
    }
    if (plan.rts && !set_line(port->fd, TIOCM_RTS, *plan.rts)) {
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
    DWORD got = 0;
    if (!receive(*port, static_cast<unsigned char *>(buffer), size, read_plan(port->timeouts(), size), got)) {
        return FALSE;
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
    DWORD sent = 0;
    if (!send(*port, static_cast<const unsigned char *>(buffer), size, write_limit(port->timeouts(), size), sent)) {
        return FALSE;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = sent;
    }
    return TRUE;
}
