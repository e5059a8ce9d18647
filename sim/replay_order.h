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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_open.h"
#include "record_stream.h"
#include "replay.h"

namespace sim {

struct OrderOptions {
    bool paced = false; // the recorded gaps between calls and every pause take their time
    // The settings file's fourth line (the HD variant), over the capture's.
    std::optional<std::string> hd_variant;
    // No record replayed for this long while a thread waits: its turn never
    // comes. Time spent waiting for the records to be read is not counted.
    std::chrono::milliseconds stall{3000};
    // The records decoded ahead of the one due, at most: the replay's memory.
    // (Before the replay starts, up to the first settings record or 65536.)
    std::size_t read_ahead = std::size_t{1} << 17;
    // Set (by SIGINT, SIGTERM): each thread makes no call after the one
    // under way, and the reading ends.
    const std::atomic<bool> *stop = nullptr;
};

class OrderedReplay {
public:
    // The records are read as the replay goes, on a thread of the replay's,
    // at most options.read_ahead of them ahead of the one due. The first few
    // are read here: up to the settings the library read (the read-ahead
    // whole, for a capture that holds none). Throws what the stream throws
    // while they are read.
    explicit OrderedReplay(std::unique_ptr<RecordStream> records, OrderOptions options = {});
    explicit OrderedReplay(Recording recording, OrderOptions options = {});
    ~OrderedReplay();
    // A file, or a FIFO a capture runs into, read as the replay goes:
    // opening's wait for a FIFO's writer and its stop hold while it is read.
    static std::unique_ptr<OrderedReplay> from_file(const std::string &path, OrderOptions options = {},
                                                    const CaptureOpening &opening = {});
    OrderedReplay(const OrderedReplay &) = delete;
    OrderedReplay &operator=(const OrderedReplay &) = delete;

    // What the capture says of itself, as far as it is read: whole after run.
    RecordSummary summary() const;
    // The records read so far, by kind: all of the capture's after run.
    struct Counts {
        std::size_t calls = 0, threads = 0, usb = 0, serial = 0, pauses = 0;
    };
    Counts counts() const;
    // The settings file to put where the library reads it, as the capture
    // says the library read it (the HD variant from the options when given);
    // nullopt: it read none (the board's defaults). A capture that holds no
    // settings record gets a file that names the EXTIO port the library took
    // in the records read ahead. Before run.
    std::optional<std::string> settings_text() const;
    // The recorded host threads known so far, in the order they first called
    // (then those that made records and no call): all of them after run.
    std::vector<std::uint32_t> threads() const;

    // Makes every recorded call, each thread's on a thread of its own, and
    // returns when all are made; then reports what the library never did.
    // Rethrows what the stream threw, once the calls read before it are made.
    void run(const Exports &exports, ReplayObserver *observer = nullptr);

    std::vector<Divergence> divergences() const { return divergences_.all(); }
    std::optional<Divergence> first_divergence() const { return divergences_.first(); }

    // ----- the outside, as the seam's replay table asks for it, on the
    // library's threads. Each takes the calling thread's next record, which
    // must be of this kind, waits for its turn and returns it; null once the
    // replay runs free. What it returns stays until the thread's next one.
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
    // The board's configuration and its interfaces, as the capture's first
    // configuration of the board shows them (1 and 1 when it has none).
    struct BoardConfiguration {
        unsigned configuration = 1, interfaces = 1;
    };
    BoardConfiguration board_configuration();

    // A log line the library handed the host's sink, on the calling thread.
    void logged(const char *sink, const char *tag, const char *format, const char *text);

private:
    struct Step {
        enum Kind { Entry, Return, Usb, Serial, Pause, Log, Lock } kind;
        std::size_t record;
        std::int64_t time_us;
        std::uint32_t thread;
        RecordItem item;
    };
    struct Call {
        HostCall call;
        bool settled = false; // its return is read, or known to be missing
    };
    struct Lane {
        std::uint32_t thread = 0;
        std::deque<std::size_t> steps; // read and not yet taken, in order
        std::deque<Call> calls;        // read and not yet made: the first one under way
        bool calls_any = false;        // the thread has made a call
        std::condition_variable read;  // its thread waits for its records to be read
        bool waiting = false;
        Step taken{};                      // the last step taken: what the seam was handed
        std::int64_t kernel_thread = 0;    // the replay's thread, as the kernel numbers it
        std::vector<std::size_t> answered; // the IN records of the call under way
    };
    using Fits = bool (*)(const Step &, std::size_t);
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    // The reader's side: the records decoded ahead, added to the window.
    void read_records();
    void add(RecordItem &&item);
    void add_step(Step::Kind kind, std::size_t record, std::int64_t time_us, std::uint32_t thread, RecordItem &&item);
    Lane &lane_of(std::uint32_t thread);
    std::size_t read_limit() const;
    std::size_t room_left() const;
    bool read_ahead_full() const;
    void room_made();
    void wake_lanes();

    const Step *step_at(std::size_t index) const;
    std::string describe(const Step &step) const;
    std::string due_text() const;
    Lane *lane_here();
    const Step *take(Step::Kind kind, const char *what, Fits fits, std::size_t want);
    void advance(Lane &lane);
    template <typename Ready>
    bool wait_read(std::unique_lock<std::mutex> &lock, Lane &lane, Ready ready);
    void retake(std::unique_lock<std::mutex> &lock, Lane &lane);
    bool wait_turn(std::unique_lock<std::mutex> &lock, std::size_t step, Lane &lane);
    bool return_recorded(std::unique_lock<std::mutex> &lock, Lane &lane);
    bool baton_free(const Lane &lane) const;
    void run_here(Lane &lane);
    void step_aside(const Lane &lane);
    std::chrono::steady_clock::time_point deadline() const;
    bool stalled(const Lane &lane, const Step &mine);
    const Lane *first_awake() const;
    void rest(std::unique_lock<std::mutex> &lock, Lane &lane, std::int64_t until_us);
    void run_free_locked();
    void diverge(Divergence divergence);
    void pace_until(std::chrono::steady_clock::time_point until) const;
    void host_thread(Lane &lane, const Exports &exports, ReplayObserver *observer);
    void leftovers();

    const OrderOptions options_;
    Divergences divergences_;
    std::unique_ptr<RecordStream> stream_; // the reader's alone

    mutable std::mutex mutex_; // all below
    std::condition_variable turn_;
    std::condition_variable read_;  // what is known before the replay, a new thread, the end
    std::condition_variable space_; // the cursor moved: the reader may read on
    // The steps read and not yet dropped: window_[i] is step first_ + i.
    std::deque<Step> window_;
    std::size_t first_ = 0;
    std::size_t read_count_ = 0; // the steps read
    bool reading_ = false;       // the reader is decoding (it waits for no room)
    bool ended_ = false;         // the stream is read to its end (or failed: error_)
    bool stop_reading_ = false;
    bool stopped_ = false; // options_.stop was seen set
    std::exception_ptr error_;
    RecordSummary summary_;
    Counts counts_;
    std::int64_t last_time_us_ = 0; // of the last step read
    std::size_t queued_calls_ = 0;  // read and not yet made
    std::optional<RecordedSettings> first_settings_;
    bool has_locks_ = false; // the capture records the locks taken
    bool prepared_ = false;  // what is known before the replay starts is read
    struct Configuring {
        bool set = false, known = false;
        unsigned configuration = 1, interfaces = 0, session = 0;
        std::uint32_t thread = 0;
    } configuring_;

    std::map<std::uint32_t, Lane> lanes_;
    std::vector<std::uint32_t> thread_order_; // of the first calls
    std::vector<std::uint32_t> seen_order_;   // of the first records
    std::size_t finished_threads_ = 0;
    std::size_t announced_ = 0; // the threads with calls the replay was told of

    std::size_t cursor_ = 0; // the step due
    bool free_ = false;
    const Lane *runner_ = nullptr; // the thread running the library's code now
    std::chrono::steady_clock::time_point runner_since_;
    // Threads in a pause: it is over once the cursor reaches until, the
    // first step at or after its end (none: not read yet).
    struct Sleeper {
        const Lane *lane;
        std::size_t until;
        std::int64_t end_us;
        std::size_t scanned; // the steps before this one are looked at
    };
    std::vector<Sleeper> sleepers_;
    void look_for_wake(Sleeper &sleeper);
    struct Section {
        const Lane *holder = nullptr;
        unsigned depth = 0; // the driver's locks are entered again by their holder
        std::vector<const Lane *> waiting;
    };
    std::map<const void *, Section> sections_;
    std::chrono::steady_clock::time_point last_progress_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t first_time_us_ = 0;
    bool first_call_ = false;

    std::thread reader_; // last: it starts once everything above is made
};

} // namespace sim
