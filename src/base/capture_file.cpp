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
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// Non-blocking: a pipe nobody reads from fails at once rather than holding
// kiv_io_init, and one whose reader stops reading cannot hold kiv_io_fini.
constexpr int existing_file_flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int new_file_mode = 0666;
#endif

// Opens path for writing as it is, unless it is a regular file: -1 with
// EEXIST then, so that a name beside it is tried.
int open_existing(const char *path)
{
    const int file = ::open(path, existing_file_flags);
    if (file < 0)
        return -1;
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISREG(status.st_mode)) {
        ::close(file);
        errno = EEXIST;
        return -1;
    }
    // It stays non-blocking: a reader that stops reading holds the writer
    // only as long as write_blocks lets it.
    return file;
}

// The name beside wanted with "-number" before its extension.
bool name_beside(const char *wanted, int number, char *name, std::size_t capacity)
{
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
} // namespace

int open(const char *wanted, char *name, std::size_t capacity, int &error)
{
    constexpr int names_beside = 999;
    if (std::strlen(wanted) >= capacity - 8) {
        error = ENAMETOOLONG;
        return -1;
    }
    for (int number = 0; number <= names_beside; ++number) {
        if (number == 0)
            std::snprintf(name, capacity, "%s", wanted);
        else if (!name_beside(wanted, number, name, capacity))
            break;
        int file = ::open(name, new_file_flags, new_file_mode);
        if (file < 0 && errno == EEXIST)
            file = open_existing(name);
        if (file >= 0)
            return file;
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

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
