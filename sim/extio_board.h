// The EXTIO lamp board on the far end of a serial line: the master side of a
// pseudo-terminal, read by a thread of its own. The library opens it through
// a link that the board keeps pointing at its current pty.
// POSIX only.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extio_model.h"

namespace sim {

class ExtioBoard {
public:
    // What answers the bytes off the line, in place of the board's own
    // answers (a board that answers from a capture): it is handed the bytes
    // as they come and returns the bytes to put on the line.
    using Answers = std::function<std::vector<std::uint8_t>(const std::uint8_t *bytes, std::size_t count)>;

    // The board keeps a symbolic link at `link` (or, without one, at a name of
    // its own in the temporary folder) pointing at its current pty, so that a
    // fresh pty after a hang-up sits at the same path. The model records the
    // frames whoever answers them.
    explicit ExtioBoard(std::string link = {}, Answers answers = {});
    ~ExtioBoard();
    ExtioBoard(const ExtioBoard &) = delete;
    ExtioBoard &operator=(const ExtioBoard &) = delete;

    // The path the library opens: the link.
    std::string path() const;
    // The slave of the current pty.
    std::string device() const;

    // Misbehaviour on request.
    // Silent: frames are taken and recorded, never answered.
    void set_silent(bool silent);
    // Takes `bytes` more bytes, then no more: the line stops taking bytes
    // from the library's end, so the writes that follow find no room.
    // wait_stalled() returns once the line has stopped; take_again() drops
    // what was left on the line unread and reads on.
    void stall(std::size_t bytes = 0);
    bool wait_stalled(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void take_again();
    // Closes the master: the line is hung up and the library's transfers on
    // it fail, and the link leads nowhere. plug_in() puts a fresh pty behind
    // the link.
    void hang_up();
    void plug_in();

    // Puts bytes on the line towards the library, unasked.
    void put_on_line(const std::vector<std::uint8_t> &bytes);
    // Bytes on the line towards the library that it has not read yet.
    std::size_t unread_by_library() const;

    const ExtioBoardModel &model() const { return model_; }
    std::vector<ExtioFrame> frames() const { return model_.frames(); }
    std::optional<std::uint32_t> lamps() const { return model_.lamps(); }
    // Answer bytes put on the line; each is counted before it goes out.
    std::size_t answers() const { return answers_.load(); }

    // Waits until the board holds `count` frames; false if the wait ran out.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_for_answers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // The line settings as whoever opened the slave last left them.
    termios line() const;

    // When the current pty's slave was opened and closed by others than the
    // board itself (the library, a test holding the port). Each look takes
    // in what the kernel has noticed so far. The kernel folds two opens in a
    // row, unlooked at, into one: look between them to count both.
    std::vector<std::chrono::steady_clock::time_point> opens() const;
    std::size_t closes() const;
    // Waits until the slave has been closed `count` times in all.
    bool wait_for_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void open_pty();
    void close_pty();
    void start_reader();
    void stop_reader();
    void read_loop();
    void take_notices() const;
    void stop_line();
    void point_link(const std::string &target) const;

    const std::string link_;
    const Answers answers_from_;
    mutable std::mutex mutex_; // guards the descriptors and the path
    int master_ = -1;
    int slave_ = -1; // kept open so the master never reads as hung up
    int wake_[2] = {-1, -1};
    int notices_ = -1; // inotify on the slave: opens and closes
    std::string device_;
    std::thread reader_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stall_armed_{false};
    std::atomic<std::size_t> stall_after_{0};
    std::atomic<bool> stalled_{false}; // the line is stopped and nothing reads it
    std::atomic<std::size_t> answers_{0};
    // Guarded by mutex_; taken from the notices by the reader and by every look.
    mutable std::vector<std::chrono::steady_clock::time_point> opens_;
    mutable std::size_t closes_ = 0;
    ExtioBoardModel model_;
};

} // namespace sim
