#include "extio_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace sim {

namespace {
void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        usleep(1000);
    }
    return true;
}
} // namespace

namespace {
// A board named by its pty alone would leave that name behind when it hangs
// up, and the kernel hands the number to the next pty, maybe another test's:
// every board gets a link of its own, which a hang-up points nowhere.
std::string link_or_own(std::string link)
{
    if (!link.empty())
        return link;
    static std::atomic<unsigned> boards{0};
    return std::filesystem::temp_directory_path() /
           ("kivio-extio-" + std::to_string(getpid()) + "-" + std::to_string(boards.fetch_add(1)));
}
} // namespace

ExtioBoard::ExtioBoard(std::string link, Answers answers)
    : link_(link_or_own(std::move(link))), answers_from_(std::move(answers))
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    open_pty();
    start_reader();
}

ExtioBoard::~ExtioBoard()
{
    stop_reader();
    close_pty();
    close(wake_[0]);
    close(wake_[1]);
    unlink(link_.c_str());
}

std::string ExtioBoard::path() const { return link_; }

std::string ExtioBoard::device() const
{
    std::lock_guard lock(mutex_);
    return device_;
}

void ExtioBoard::open_pty()
{
    int master = -1;
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    set_non_blocking(master);
    set_non_blocking(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Another speed than the one the library wants, and the kernel's cooked
    // line otherwise: what the library finds is what it set itself.
    termios line{};
    tcgetattr(slave, &line);
    cfsetspeed(&line, B9600);
    tcsetattr(slave, TCSANOW, &line);
    // Watched from here on: the board's own descriptor was opened before.
    const int notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices < 0 || inotify_add_watch(notices, name, IN_OPEN | IN_CLOSE) < 0)
        throw std::runtime_error("cannot watch the pty");
    {
        std::lock_guard lock(mutex_);
        master_ = master;
        slave_ = slave;
        notices_ = notices;
        device_ = name;
        opens_.clear();
        closes_ = 0;
    }
    point_link(name);
}

void ExtioBoard::close_pty()
{
    std::lock_guard lock(mutex_);
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    if (notices_ >= 0)
        close(notices_);
    master_ = slave_ = notices_ = -1;
}

void ExtioBoard::point_link(const std::string &target) const
{
    // A new link beside the old one, renamed over it: the path never
    // stops existing while it moves.
    const std::string fresh = link_ + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link_.c_str()) != 0)
        throw std::runtime_error("cannot point " + link_ + " at " + target);
}

void ExtioBoard::start_reader()
{
    stop_.store(false);
    stalled_.store(false);
    stall_armed_.store(false);
    reader_ = std::thread([this] { read_loop(); });
}

void ExtioBoard::stop_reader()
{
    if (!reader_.joinable())
        return;
    stop_.store(true);
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    reader_.join();
}

void ExtioBoard::read_loop()
{
    std::uint8_t buffer[256];
    while (!stop_.load()) {
        if (stall_armed_.load() && stall_after_.load() == 0) {
            stall_armed_.store(false);
            stop_line();
        }
        pollfd fds[3] = {{stalled_.load() ? -1 : master_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {notices_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        if (fds[2].revents & POLLIN)
            take_notices();
        if (fds[1].revents & POLLIN) {
            char drained[64];
            while (read(wake_[0], drained, sizeof drained) > 0) {
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        std::size_t want = sizeof buffer;
        if (stall_armed_.load())
            want = std::min(want, stall_after_.load());
        const ssize_t n = read(master_, buffer, want);
        if (n <= 0)
            continue;
        auto answers = model_.take(buffer, static_cast<std::size_t>(n));
        if (answers_from_)
            answers = answers_from_(buffer, static_cast<std::size_t>(n));
        if (!silent_.load() && !answers.empty()) {
            // Counted before they go out: whoever reads an answer off the
            // line finds it counted already.
            answers_.fetch_add(answers.size());
            const ssize_t put = write(master_, answers.data(), answers.size());
            if (put != static_cast<ssize_t>(answers.size()))
                answers_.fetch_sub(answers.size() - static_cast<std::size_t>(std::max<ssize_t>(put, 0)));
        }
        if (stall_armed_.load())
            stall_after_.fetch_sub(static_cast<std::size_t>(n));
    }
}

void ExtioBoard::take_notices() const
{
    // Read and counted under the lock, so that a look never misses a notice
    // the reader has taken but not yet counted.
    std::lock_guard lock(mutex_);
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(notices_, buffer, sizeof buffer)) > 0) {
        const auto now = std::chrono::steady_clock::now();
        for (char *at = buffer; at < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            if (event->mask & IN_OPEN)
                opens_.push_back(now);
            if (event->mask & IN_CLOSE)
                ++closes_;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

std::vector<std::chrono::steady_clock::time_point> ExtioBoard::opens() const
{
    take_notices();
    std::lock_guard lock(mutex_);
    return opens_;
}

std::size_t ExtioBoard::closes() const
{
    take_notices();
    std::lock_guard lock(mutex_);
    return closes_;
}

bool ExtioBoard::wait_for_closes(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return closes() >= count; }, limit);
}

void ExtioBoard::stop_line()
{
    // Stands in for a board that takes no more. Output from the library's
    // end is stopped, as a flow-control stop would: from now on the kernel
    // refuses its writes at once and reports no room. Filling the line's
    // queue instead is no sure stop, as the kernel makes room in it later,
    // on a thread of its own, whenever it gets to it.
    tcflow(slave_, TCOOFF);
    stalled_.store(true);
}

void ExtioBoard::set_silent(bool silent) { silent_.store(silent); }

void ExtioBoard::stall(std::size_t bytes)
{
    stall_after_.store(bytes);
    stall_armed_.store(true);
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

bool ExtioBoard::wait_stalled(std::chrono::milliseconds limit) const
{
    return wait_until([this] { return stalled_.load(); }, limit);
}

bool ExtioBoard::wait_for_answers(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return answers_.load() >= count; }, limit);
}

void ExtioBoard::take_again()
{
    {
        std::lock_guard lock(mutex_);
        // Dropped before the line starts again, so that only what the board
        // left unread goes, never a byte written after this call.
        tcflush(master_, TCIFLUSH);
        tcflow(slave_, TCOON);
    }
    stalled_.store(false);
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

void ExtioBoard::hang_up()
{
    stop_reader();
    close_pty();
    // The link leads nowhere now: left at the old pty's name, it would lead
    // to whichever pty the kernel numbers so next, maybe another program's.
    point_link(link_ + ".gone");
}

void ExtioBoard::plug_in()
{
    if (reader_.joinable())
        return;
    open_pty();
    start_reader();
}

void ExtioBoard::put_on_line(const std::vector<std::uint8_t> &bytes)
{
    const std::size_t before = unread_by_library();
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("the line took the bytes in part");
    // The kernel hands them on a little later; wait until they are there.
    wait_until([&] { return unread_by_library() >= before + bytes.size(); }, std::chrono::seconds(5));
}

std::size_t ExtioBoard::unread_by_library() const
{
    int waiting = 0;
    if (ioctl(slave_, FIONREAD, &waiting) != 0)
        return 0;
    return static_cast<std::size_t>(waiting);
}

bool ExtioBoard::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return model_.frame_count() >= count; }, limit);
}

termios ExtioBoard::line() const
{
    termios settings{};
    tcgetattr(slave_, &settings);
    return settings;
}

} // namespace sim
