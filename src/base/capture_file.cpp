#include "base/capture_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#  include <io.h>
#endif

#include "base/capture_pcapng.h"

namespace capture::file {

namespace {
#ifdef _WIN32
constexpr int new_file_flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int existing_file_flags = _O_WRONLY | _O_BINARY;
constexpr int new_file_mode = _S_IREAD | _S_IWRITE;
#else
// O_NOFOLLOW: a link at the name is never followed, not even a dangling one
// (O_EXCL already refuses those).
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking: a pipe nobody reads from fails at once rather than holding
// kiv_io_init, and one whose reader stops reading cannot hold kiv_io_fini.
// O_NOCTTY: a terminal the user points it at never becomes the host's.
constexpr int existing_file_flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// The capture holds the host's log lines: for the user alone.
constexpr int new_file_mode = 0600;
#endif
constexpr int names_beside = 999;

Opened failed(int error)
{
    Opened opened;
    opened.error = error;
    return opened;
}

#ifdef _WIN32
// Opens path for writing as it is, unless it is a regular file: EEXIST then,
// so that a name beside it is tried.
Opened open_existing(const char *path)
{
    const int file = ::open(path, existing_file_flags);
    if (file < 0)
        return failed(errno);
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISREG(status.st_mode)) {
        ::close(file);
        return failed(EEXIST);
    }
    Opened opened;
    opened.file = file;
    return opened;
}
#else
Opened refused(const char *why)
{
    Opened opened;
    opened.refusal = why;
    return opened;
}

// What is at path already: a regular file makes the caller try the next
// name (EEXIST); a FIFO or character device of the process's own user is
// opened; anything else is refused. The open itself is checked again, so
// that nothing swapped in between the look and the open is written to.
Opened open_existing(const char *path)
{
    struct stat seen;
    if (lstat(path, &seen) != 0)
        return failed(errno);
    if (S_ISLNK(seen.st_mode))
        return refused("a symbolic link, which a capture never follows");
    if (S_ISREG(seen.st_mode))
        return failed(EEXIST);
    if (S_ISDIR(seen.st_mode))
        return failed(EISDIR);
    if (!S_ISFIFO(seen.st_mode) && !S_ISCHR(seen.st_mode))
        return refused("neither a regular file, a FIFO nor a character device");
    if (seen.st_uid != geteuid())
        return refused(S_ISFIFO(seen.st_mode) ? "a FIFO of another user" : "a character device of another user");
    const int file = ::open(path, existing_file_flags);
    if (file < 0)
        return failed(errno == ELOOP ? EEXIST : errno);
    struct stat status;
    if (fstat(file, &status) != 0 || status.st_dev != seen.st_dev || status.st_ino != seen.st_ino ||
        status.st_uid != geteuid()) {
        ::close(file);
        return refused("changed while it was opened");
    }
    // It stays non-blocking: a reader that stops reading holds the writer
    // only as long as write_blocks lets it.
    Opened opened;
    opened.file = file;
    return opened;
}
#endif

Opened make_new(const char *path)
{
    Opened opened;
    opened.file = ::open(path, new_file_flags, new_file_mode);
    if (opened.file < 0)
        opened.error = errno;
    opened.made = opened.file >= 0;
    return opened;
}
} // namespace

// The name beside wanted with "-number" before its extension.
bool name_of(const char *wanted, int number, char *name, std::size_t capacity)
{
    if (number == 0) {
        const int written = std::snprintf(name, capacity, "%s", wanted);
        return written > 0 && static_cast<std::size_t>(written) < capacity;
    }
    const char *base = wanted;
    for (const char *c = wanted; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\')
            base = c + 1;
    }
    const char *dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base)
        dot = base + std::strlen(base);
    const int written = std::snprintf(name, capacity, "%.*s-%d%s", static_cast<int>(dot - wanted), wanted, number, dot);
    return written > 0 && static_cast<std::size_t>(written) < capacity;
}

Opened open(const char *wanted, int first, char *name, std::size_t capacity)
{
    if (std::strlen(wanted) >= capacity - 16)
        return failed(ENAMETOOLONG);
    for (int number = first; number <= first + names_beside; ++number) {
        if (!name_of(wanted, number, name, capacity))
            break;
        Opened opened = make_new(name);
        if (opened.file < 0 && opened.error == EEXIST)
            opened = open_existing(name);
        if (opened.file >= 0 || opened.refusal != nullptr || opened.error != EEXIST) {
            opened.number = number;
            return opened;
        }
    }
    return failed(EEXIST);
}

Opened make_next(const char *wanted, int first, char *name, std::size_t capacity)
{
    for (int number = first; number <= first + names_beside; ++number) {
        if (!name_of(wanted, number, name, capacity))
            break;
        Opened opened = make_new(name);
        if (opened.file >= 0 || opened.error != EEXIST) {
            opened.number = number;
            return opened;
        }
    }
    return failed(EEXIST);
}

void remove(const char *name) { ::unlink(name); }

void close(int file) { ::close(file); }

bool write_blocks(int file, const std::uint8_t *blocks, std::size_t count, std::uint64_t &file_size, int &error,
                  const std::atomic<bool> &stopping)
{
    constexpr int stop_wait_limit = 1000;
    int waits_while_stopping = 0;
    std::size_t done = 0;
    while (done < count) {
#ifdef _WIN32
        const int n = ::write(file, blocks + done, static_cast<unsigned>(count - done));
#else
        const ssize_t n = ::write(file, blocks + done, count - done);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!stopping.load(std::memory_order_relaxed) || ++waits_while_stopping < stop_wait_limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            if (done > 0 || n == 0) {
                // A device or pipe cannot be cut, and needs not be: what
                // went out of it is gone.
                const std::size_t whole = pcapng::whole_blocks(blocks, done);
                if (whole < done && ftruncate(file, static_cast<off_t>(file_size + whole)) != 0) {
                }
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    file_size += count;
    return true;
}

} // namespace capture::file
