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

namespace testmenu {

using Clock = std::chrono::steady_clock;

// One distinct log line; a line that comes again soon is counted, not added.
struct LogEntry {
    std::uint64_t serial = 0; // position among all entries ever added
    std::string sink;
    std::string tag;
    std::string text;
    unsigned count = 1;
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

// One lamp word the host set, and what the boards showed right after.
struct LampRoad {
    std::uint64_t serial = 0;
    enum class Word { P3IO, EXTIO } which = Word::P3IO;
    std::uint32_t word = 0;
    std::optional<BoardLamps> board;
    std::optional<ExtioLamps> extio;
};

struct PadChange {
    long poll = 0;
    std::uint32_t word = 0;
};

class Facts {
public:
    static constexpr std::size_t period_window = 2048; // polls behind rate and percentiles
    static constexpr std::size_t log_window = 8;       // recent entries a new line is matched against
    static constexpr std::size_t log_capacity = 200;
    static constexpr std::size_t change_capacity = 4096;
    static constexpr std::size_t road_capacity = 256;

    explicit Facts(Clock::time_point start = Clock::now());

    // From the poll thread, after each kiv_io_read_pad.
    void polled(std::uint32_t word, Clock::time_point at = Clock::now());
    // From the log sinks, with the message formatted.
    void logged(const char *sink, const char *tag, const char *text);
    // From the lamp thread.
    void lamp_set(LampRoad::Word which, std::uint32_t word, std::optional<BoardLamps> board,
                  std::optional<ExtioLamps> extio);
    void boards_seen(std::optional<BoardLamps> board, std::optional<ExtioLamps> extio);

    // Counters the poll thread may read cheaply.
    unsigned failed_detections() const;

    struct Snapshot {
        Clock::time_point start;
        Clock::time_point taken;
        long polls = 0;
        std::uint32_t pad = 0;
        std::optional<Clock::time_point> last_change;
        double rate_hz = 0;
        double p50_ms = 0;
        double p99_ms = 0;

        std::string model; // last model detected, empty before any
        bool connected = false;
        unsigned detections = 0;
        unsigned failed_detections = 0;
        unsigned losses = 0; // detections begun while a board was connected
        unsigned reconnections = 0;
        LampDecision lamps = LampDecision::Undecided;

        std::optional<std::uint32_t> p3io; // last word set, if any
        std::optional<std::uint32_t> extio;
        std::optional<BoardLamps> board;
        std::optional<ExtioLamps> extio_board;

        std::vector<LogEntry> log; // oldest first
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

    const Clock::time_point start_;

    mutable std::mutex poll_mutex_; // the poll thread's facts
    long polls_ = 0;
    std::uint32_t pad_ = 0;
    std::optional<Clock::time_point> last_poll_;
    std::optional<Clock::time_point> last_change_;
    std::array<float, period_window> periods_us_{};
    std::size_t periods_ = 0; // periods stored in all
    std::array<PadChange, change_capacity> changes_{};
    std::size_t changes_begin_ = 0, changes_size_ = 0, changes_dropped_ = 0;

    mutable std::mutex mutex_; // everything else
    std::deque<LogEntry> log_;
    std::uint64_t log_serial_ = 0;
    std::string model_;
    bool connected_ = false;
    unsigned detections_ = 0, failed_ = 0, losses_ = 0, successes_ = 0;
    LampDecision lamps_ = LampDecision::Undecided;
    std::optional<std::uint32_t> p3io_, extio_;
    std::optional<BoardLamps> board_;
    std::optional<ExtioLamps> extio_board_;
    std::deque<LampRoad> roads_;
    std::uint64_t road_serial_ = 0;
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

} // namespace testmenu
