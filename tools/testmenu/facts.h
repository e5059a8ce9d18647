// What the test menu knows about the cabinet, gathered from the library's
// exports and log lines and from the simulated boards. The poll thread, the
// lamp thread and the log sinks write it; the screen and the line mode read
// snapshots of it, so neither view ever holds up the poll.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"

namespace testmenu {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// One distinct log line; a line that comes again soon is counted, not added.
// A progress line ("... 3/21") replaces the one before it of the same run.
struct LogEntry {
    std::uint64_t serial = 0; // position among all entries ever added
    std::string sink;
    std::string tag;
    std::string text;
    unsigned count = 1;       // times it came; for a progress line, runs of it
    bool progress = false;    // ends in "N/M"
    bool progress_done = false; // N has reached M
};

enum class LampDecision { Undecided, Detecting, SD, HD };
const char *name_of(LampDecision decision);

// The lamp outputs the simulated board was last told to light.
struct BoardLamps {
    std::uint8_t lit = 0;
    std::size_t commands = 0;
};

// What the EXTIO lamp board took: its frames and the lamp bits they carry,
// as bits of the EXTIO word.
struct ExtioLamps {
    std::size_t frames = 0;
    std::array<std::uint8_t, 4> last_frame{};
    std::uint32_t lamps = 0;
};

// One lamp word the host set: what the library was to do with it, and what
// the boards showed right after.
struct LampRoad {
    std::uint64_t serial = 0;
    Clock::time_point at{};
    enum class Word { P3IO, EXTIO } which = Word::P3IO;
    std::uint32_t word = 0;
    LampTable table = LampTable::None;            // the table the word met
    std::optional<std::uint8_t> expected_outputs; // P3IO: nullopt where the table sends nothing
    bool table_switched = false;                  // the word changed the table
    bool override_frame = false; // the library re-sent the EXTIO frame for it
    std::uint32_t expected_extio = 0; // the EXTIO lamps the library was to leave lit
    bool extio_sent = false;          // EXTIO: a frame was due
    bool bit14_library = false;       // EXTIO: bit 14 was the library's
    bool board_watched = false; // the boards are simulated: what they took is known
    bool extio_watched = false;
    std::optional<BoardLamps> board;
    std::optional<ExtioLamps> extio;
    int walk_step = -1; // the lamp check's step, -1 outside it
};

struct PadChange {
    long poll = 0;
    std::uint32_t word = 0;
};

// A warning or error: from the library's log or from the menu's own checks.
// One entry for each distinct text, with its first and last time.
struct Problem {
    std::uint64_t serial = 0; // grows with each occurrence of any problem
    std::string source;       // "warning zorvane", "error zorvane", "pad check", "lamp check"
    std::string text;
    unsigned count = 0;
    Clock::time_point first{}, last{};
    WallClock::time_point first_wall{}, last_wall{};
};

// One loss of the board: when the last answered poll before it came, how
// long the board stayed away, and the search of the library that found it
// again.
struct Loss {
    std::string model;
    Clock::time_point at{};
    WallClock::time_point wall{};
    std::optional<Clock::time_point> back_at;
    long searches = 0; // the library's detections in it, the one that found it included
    std::string back_model;
};

// The link's troubles, from the library's exchange lines.
struct LinkCounts {
    unsigned short_reads = 0;      // a response that ended short
    unsigned second_attempts = 0;  // the library read again for the rest
    unsigned give_ups = 0;         // the second read ended short too
    unsigned short_writes = 0;     // a command not written whole
    unsigned extio_failures = 0;   // the EXTIO port not set up, a frame dropped
};

class Facts {
public:
    static constexpr std::size_t period_window = 2048; // answered polls behind rate and percentiles
    static constexpr std::size_t log_window = 8;       // recent entries a new line is matched against
    static constexpr std::size_t log_capacity = 200;
    static constexpr std::size_t change_capacity = 4096;
    static constexpr std::size_t road_capacity = 256;
    static constexpr std::size_t problem_capacity = 500;
    static constexpr std::size_t timeline_capacity = 1000;

    explicit Facts(Clock::time_point start = Clock::now());

    // Around kiv_io_init, from the thread that calls it.
    void init_started(Clock::time_point at = Clock::now());
    void init_finished(bool found, Clock::time_point at = Clock::now());
    // From the poll thread, after each kiv_io_read_pad.
    void polled(std::uint32_t word, Clock::time_point at = Clock::now());
    // From the log sinks, with the message formatted.
    void logged(const char *sink, const char *tag, const char *text);
    // A problem the menu found itself.
    void problem(const std::string &source, const std::string &text, Clock::time_point at = Clock::now());

    // From the lamp thread: first what the library is to do with a word,
    // then, once the setter returned, what the boards showed.
    LampModel::P3io will_set_p3io(std::uint32_t word);
    LampModel::Extio will_set_extio(std::uint32_t word);
    void lamp_set(LampRoad road);
    void boards_seen(std::optional<BoardLamps> board, std::optional<ExtioLamps> extio);

    // The pad check: starts with the inputs given, from the next poll on;
    // stop keeps its result for the views.
    void start_pad_check(std::vector<Input> inputs);
    void stop_pad_check();
    // The operator has seen the latest problem.
    void dismiss_problem();

    // Counters the poll and lamp threads may read cheaply.
    unsigned failed_detections() const;
    long answered_polls() const;
    unsigned boards_found() const; // detections that found a board
    LampTable lamp_table() const;   // the table in force
    bool pad_check_running() const;
    bool hd_lamps() const;          // the library has an HD cabinet

    struct Snapshot {
        Clock::time_point start;
        WallClock::time_point start_wall;
        Clock::time_point taken;

        // kiv_io_init: when it began, when it ended and what it returned.
        std::optional<Clock::time_point> init_start, init_end;
        bool init_found = false;

        long polls = 0;
        long searches = 0; // polls that ran a detection: no board was open
        std::optional<Clock::time_point> last_poll;
        std::uint32_t pad = 0;
        std::optional<Clock::time_point> last_change;
        // Over the last answered polls (never a search).
        std::size_t periods = 0;
        double rate_hz = 0;        // live: the time since the last answered poll counts
        double window_rate_hz = 0; // over the periods alone
        double p50_ms = 0;
        double p99_ms = 0;

        std::string model; // last model detected, empty before any
        bool connected = false;
        bool ever_found = false;
        unsigned found = 0; // detections that found a board
        unsigned failed_detections = 0;
        unsigned losses = 0; // detections begun while a board was connected
        unsigned reconnections = 0;
        // Since when the board is connected, or searched for (from the start
        // of kiv_io_init, or from the loss), and the searches since then.
        Clock::time_point state_since{};
        long searches_in_state = 0;
        Clock::time_point searches_since{}; // the searches in this state began
        LampDecision lamps = LampDecision::Undecided;
        BoardType board_type = BoardType::NoBoard;
        std::vector<Loss> timeline; // every loss, the first first
        LinkCounts link;
        long answered = 0;            // polls a board answered
        double connected_s = 0;       // time with a board, from kiv_io_init's end to the last poll
        double disconnected_s = 0;    // time without one over the same span
        double silent_s = 0;          // since the last answered poll, while connected
        std::string extio_port;       // the settings' EXTIO port at the last detection
        std::optional<std::string> extio_failure; // the last EXTIO failure since that detection

        LampTable table = LampTable::None;
        std::optional<Clock::time_point> table_switched_at; // the P2IO board's change of table
        std::uint32_t table_switched_by = 0;
        std::optional<std::uint32_t> p3io; // last word set, if any
        std::optional<std::uint32_t> extio;
        std::uint32_t extio_sent = 0; // the EXTIO word as the library sent it last
        std::optional<BoardLamps> board;
        std::optional<ExtioLamps> extio_board;
        std::size_t override_frames = 0; // frames the library sent on its own

        std::vector<LogEntry> log; // oldest first
        std::vector<Problem> problems; // in order of first occurrence
        std::optional<Problem> status; // the latest problem not dismissed

        std::optional<PadCheck> pad_check; // the running or last pad check
        bool pad_check_running = false;
    };
    Snapshot snapshot() const;

    // What happened since the last drain, for a reader that shows every
    // event (the line mode). Oldest first; dropped counts what overflowed.
    struct Events {
        std::vector<PadChange> pads;
        std::size_t pads_dropped = 0;
        std::vector<LampRoad> roads;
    };
    Events drain();

private:
    void detection_line(const std::string &text);
    void link_line(const std::string &sink, const std::string &text, Clock::time_point at);
    void add_problem(const std::string &source, const std::string &text, Clock::time_point at);

    const Clock::time_point start_;
    const WallClock::time_point start_wall_;

    mutable std::mutex poll_mutex_; // the poll thread's facts
    long polls_ = 0;
    long searches_ = 0;
    unsigned detections_seen_ = 0; // by the last poll
    std::uint32_t pad_ = 0;
    std::optional<Clock::time_point> last_poll_; // the last answered poll, reset by a search
    std::optional<Clock::time_point> last_answered_;
    std::optional<Clock::time_point> last_any_poll_;
    std::optional<Clock::time_point> last_change_;
    std::array<float, period_window> periods_us_{};
    std::size_t periods_ = 0; // periods stored in all
    std::array<PadChange, change_capacity> changes_{};
    std::size_t changes_begin_ = 0, changes_size_ = 0, changes_dropped_ = 0;
    std::optional<PadCheck> pad_check_;
    bool pad_check_running_ = false;
    std::optional<std::vector<Input>> pad_check_due_;

    mutable std::mutex mutex_; // everything else
    std::optional<Clock::time_point> init_start_, init_end_;
    bool init_found_ = false;
    std::deque<LogEntry> log_;
    std::uint64_t log_serial_ = 0;
    std::string model_;
    BoardType board_type_ = BoardType::NoBoard;
    std::vector<Loss> timeline_;
    Clock::time_point connected_since_{};
    long loss_first_detection_ = 0;
    Clock::duration connected_before_{}; // connected time of the connections that ended
    LinkCounts link_;
    bool flush_expected_ = false; // the start-up flush's give-up is the expected outcome
    std::string extio_port_;
    std::optional<std::string> extio_failure_;
    bool connected_ = false;
    unsigned detections_ = 0, failed_ = 0, losses_ = 0, successes_ = 0;
    Clock::time_point state_since_;
    long searches_at_state_ = 0; // detections_ before the loss that began the state
    long init_detections_ = 0;   // detections_ when kiv_io_init returned
    LampDecision lamps_ = LampDecision::Undecided;
    LampModel lamp_model_;
    char hd_variant_ = '\0';
    std::optional<std::uint32_t> p3io_, extio_;
    std::optional<BoardLamps> board_;
    std::optional<ExtioLamps> extio_board_;
    std::size_t override_frames_ = 0;
    std::deque<LampRoad> roads_;
    std::uint64_t road_serial_ = 0;
    std::deque<Problem> problems_;
    std::uint64_t problem_serial_ = 0, dismissed_ = 0;
};

// Pad bits the board reports: frame byte 1 to pad bits 16-23, byte 2 to
// 8-15, byte 3 to 0-7, without the bits the library never sets. Bits 0 to 3
// come only from an HD cabinet.
struct PadBit {
    int bit;
    bool hd_only;
};
inline constexpr std::array<PadBit, 21> pad_bits{{
    {16, false}, {17, false}, {18, false}, {19, false}, {20, false}, {22, false}, {23, false},
    {8, false},  {9, false},  {10, false}, {11, false}, {12, false}, {14, false}, {15, false},
    {0, true},   {1, true},   {2, true},   {3, true},   {4, false},  {5, false},  {6, false},
}};

// EXTIO word bits that reach the lamp board.
inline constexpr std::array<int, 9> extio_bits{14, 19, 20, 21, 22, 27, 28, 29, 30};

// "0 2 3" for the set bits of a word, "-" for none.
std::string bit_list(std::uint32_t word);

// "12.3 s" from the start; "05:21:14.123" wall clock.
std::string wall_time(WallClock::time_point at);

} // namespace testmenu
