// A replay that keeps the recorded threads. Each host thread of a capture
// is replayed on a thread of its own, making its calls in its recorded
// order; everything the library does to the world outside (each libusb call,
// serial operation and pause: the seam's table, which sim/replay_outside.h
// serves from here) is answered in the order the capture holds it across
// all threads. A thread whose operation comes before its turn waits for it;
// one that pauses waits, after the pause, until the records the other
// threads made while it slept are made, so that the library's code after a
// pause runs beside the same records of the other threads as it did. An
// operation whose turn never comes, or one
// the capture does not have next on that thread, is a divergence that names
// the thread and the record; the replay then runs free to the end, answering
// what is left as a board that went away would.
//
// Time is virtual unless paced: the pauses and the gaps between calls take
// none. The same capture replays the same way every time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording.h"
#include "replay.h"

namespace sim {

struct OrderOptions {
    bool paced = false; // the recorded gaps between calls and every pause take their time
    // The settings file's fourth line (the HD variant), over the capture's.
    std::optional<std::string> hd_variant;
    // No record replayed for this long while a thread waits: its turn never
    // comes.
    std::chrono::milliseconds stall{3000};
};

class OrderedReplay {
public:
    explicit OrderedReplay(Recording recording, OrderOptions options = {});
    static std::unique_ptr<OrderedReplay> from_file(const std::string &path, OrderOptions options = {});
    OrderedReplay(const OrderedReplay &) = delete;
    OrderedReplay &operator=(const OrderedReplay &) = delete;

    const Recording &recording() const { return recording_; }
    // The settings file to put where the library reads it, as the capture
    // says the library read it (the HD variant from the options when given);
    // nullopt: it read none (the board's defaults). A capture that holds no
    // settings record gets a file that names no EXTIO port.
    std::optional<std::string> settings_text() const;
    // The recorded host threads, in the order they first called.
    std::vector<std::uint32_t> threads() const;

    // Makes every recorded call, each thread's on a thread of its own, and
    // returns when all are made; then reports what the library never did.
    void run(const Exports &exports, ReplayObserver *observer = nullptr);

    std::vector<Divergence> divergences() const { return divergences_.all(); }
    std::optional<Divergence> first_divergence() const { return divergences_.first(); }

    // ----- the outside, as the seam's replay table asks for it, on the
    // library's threads. Each takes the calling thread's next record, which
    // must be of this kind, waits for its turn and returns it; null once the
    // replay runs free.
    const UsbOp *usb(UsbOp::Kind kind, const char *what);
    // A transfer: OUT bytes are compared with the recorded ones.
    const UsbOp *transfer(UsbOp::Kind kind, std::uint8_t endpoint, const std::uint8_t *out, std::size_t size);
    // A call with a value (configuration, interface, alternate setting; a
    // walk's vendor << 16 | product): compared with the recorded one.
    const UsbOp *control(UsbOp::Kind kind, unsigned value, const char *what);
    const SerialOp *serial(SerialOp::Kind kind, const std::uint8_t *out, std::size_t size, const char *what);
    // A pause; paced, it takes its time.
    void pause(std::uint8_t site, std::uint32_t ms);
    // One of the library's locks, by its address: acquire says when the
    // calling thread may enter it, in its recorded turn (wait: until then;
    // else false at once when the capture has the try fail), release that it
    // left it.
    // which: the lock as the capture numbers it (capture_format::pause::Lock).
    bool acquire(const void *section, std::uint8_t which, bool wait);
    void release(const void *section);
    bool running_free() const;
    bool paced() const { return options_.paced; }

    // A log line the library handed the host's sink, on the calling thread.
    void logged(const char *sink, const char *tag, const char *format, const char *text);

private:
    struct Step {
        enum Kind { Entry, Return, Usb, Serial, Pause, Log, Lock } kind;
        std::size_t record;
        std::int64_t time_us;
        std::int64_t start_us; // when it began: a transfer's submission
        std::uint32_t thread;
        std::size_t index; // into the recording's calls, usb, serial or pauses
    };
    struct Lane {
        std::uint32_t thread = 0;
        std::vector<std::size_t> steps; // into steps_
        std::size_t next = 0;
        std::vector<std::size_t> calls;    // into the recording's calls
        std::int64_t kernel_thread = 0;    // the replay's thread, as the kernel numbers it
        std::vector<std::size_t> answered; // the IN records of the call under way
    };

    std::string describe(const Step &step) const;
    Lane *lane_here();
    const Step *take(Step::Kind kind, const char *what, bool (*fits)(const OrderedReplay &, const Step &, int),
                     int want);
    bool wait_turn(std::unique_lock<std::mutex> &lock, std::size_t step, Lane &lane);
    bool baton_free(const Lane &lane) const;
    void run_here(Lane &lane);
    void step_aside(const Lane &lane);
    bool stalled(const Lane &lane, const Step &mine);
    const Lane *first_awake() const;
    void rest(std::unique_lock<std::mutex> &lock, Lane &lane, std::int64_t until_us);
    void run_free_locked();
    void diverge(Divergence divergence);
    void host_thread(Lane &lane, const Exports &exports, ReplayObserver *observer);
    void leftovers();

    const Recording recording_;
    const OrderOptions options_;
    Divergences divergences_;
    std::vector<Step> steps_;
    std::map<std::uint32_t, Lane> lanes_;
    std::vector<std::uint32_t> thread_order_;

    mutable std::mutex mutex_; // the cursor, the lanes' places, running free
    std::condition_variable turn_;
    std::size_t cursor_ = 0; // the step due
    bool free_ = false;
    const Lane *runner_ = nullptr; // the thread running the library's code now
    std::chrono::steady_clock::time_point runner_since_;
    // Threads in a pause: it is over once the cursor reaches until.
    struct Sleeper {
        const Lane *lane;
        std::size_t until;
        std::int64_t end_us;
    };
    std::vector<Sleeper> sleepers_;
    struct Section {
        const Lane *holder = nullptr;
        unsigned depth = 0; // the driver's locks are entered again by their holder
        std::vector<const Lane *> waiting;
    };
    std::map<const void *, Section> sections_;
    std::chrono::steady_clock::time_point last_progress_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t first_time_us_ = 0;
};

} // namespace sim
