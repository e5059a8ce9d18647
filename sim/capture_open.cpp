#include "capture_open.h"

#include <cerrno>
#include <cstring>
#include <thread>

#ifndef _WIN32
#  include <fcntl.h>
#  include <poll.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace sim {

#ifdef _WIN32
std::unique_ptr<CaptureReader> open_capture_reader(const std::string &path, const CaptureOpening &)
{
    return std::make_unique<CaptureReader>(file_source(path));
}
#else
namespace {
bool stopped(const CaptureOpening &opening) { return opening.stop != nullptr && opening.stop->load(); }

// A descriptor read without blocking, so that stop is seen while nothing
// comes: a FIFO before its writer and between its writes, a terminal. It
// keeps its own copy of the opening: a reader outlives its caller's.
class DescriptorSource : public CaptureSource {
public:
    DescriptorSource(int file, bool fifo, const std::string &path, const CaptureOpening &opening)
        : file_(file), fifo_(fifo), path_(path), opening_(opening)
    {
    }
    ~DescriptorSource() override { ::close(file_); }
    DescriptorSource(const DescriptorSource &) = delete;
    DescriptorSource &operator=(const DescriptorSource &) = delete;
    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        const auto deadline = std::chrono::steady_clock::now() + opening_.writer_wait;
        for (;;) {
            if (stopped(opening_))
                throw CaptureError("interrupted");
            const ssize_t n = ::read(file_, into, count);
            if (n > 0) {
                written_ = true;
                return static_cast<std::size_t>(n);
            }
            if (n == 0 && (!fifo_ || written_))
                return 0;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw CaptureError("cannot read " + path_ + ": " + std::strerror(errno));
            // A FIFO that no writer has opened reads as its end: wait for one.
            if (n == 0 && std::chrono::steady_clock::now() >= deadline)
                throw CaptureError("no writer came to " + path_ + " within " +
                                   std::to_string(opening_.writer_wait.count() / 1000) + " s");
            pollfd ready{file_, POLLIN, 0};
            if (::poll(&ready, 1, 100) == 0 || n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(n == 0 ? 50 : 0));
        }
    }

private:
    int file_;
    bool fifo_;
    std::string path_;
    const CaptureOpening opening_;
    bool written_ = false;
};
} // namespace

std::unique_ptr<CaptureReader> open_capture_reader(const std::string &path, const CaptureOpening &opening)
{
    // Non-blocking: opening a FIFO for reading never waits for its writer.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(file);
        throw CaptureError(path + " is a folder, not a capture");
    }
    const bool fifo = S_ISFIFO(status.st_mode);
    if (fifo && opening.say)
        opening.say("waiting up to " + std::to_string(opening.writer_wait.count() / 1000) + " s for a writer to " +
                    path);
    std::unique_ptr<CaptureSource> source;
    try {
        source = std::make_unique<DescriptorSource>(file, fifo, path, opening);
    } catch (...) {
        ::close(file);
        throw;
    }
    return std::make_unique<CaptureReader>(std::move(source));
}
#endif

CaptureFile open_capture(const std::string &path, const CaptureOpening &opening)
{
    const std::unique_ptr<CaptureReader> reader = open_capture_reader(path, opening);
    return parse_capture(*reader);
}

} // namespace sim
