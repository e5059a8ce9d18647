// The simulated cabinet answering from a capture. Each transfer the library
// makes is matched, in order, against what the capture recorded on the same
// stream, and answered with what the board answered then; the first record
// that differs is reported with its number, its time stamp and both byte
// strings. Portable: the same replay runs beneath umockdev and beneath the
// stand-in libusb0.dll.
//
// Streams, each matched in its own order: the bulk pipe (OUT 0x02 and IN
// 0x81 together: one exchange at a time), the interrupt endpoint 0x83, the
// configuration calls, the bus scans; the serial line to the EXTIO board;
// the host's calls and the log lines.
//
// Time: answers come at once, whatever the recording's pace. A read that
// timed out when it was recorded fails at once with ETIMEDOUT, the result
// the library saw then, without waiting for the time-out again; an empty
// read (what the simulated boards give) stays an empty read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "host_library.h"
#include "kivio.h"
#include "record_stream.h"
#include "recording.h"

namespace sim {

struct Divergence {
    std::size_t record = 0;   // the record in the capture; 0 when the library went past its end
    std::int64_t time_us = 0; // its time stamp, since the capture's first packet
    std::string what;         // "bulk OUT on 0x02", "kiv_io_read_pad", "log line", ...
    std::string recorded;
    std::string replayed;
    // The board's answers the library acted on just before: the last record
    // replayed on the same stream, or the replies and frames a host call was
    // answered from.
    std::vector<std::size_t> after;
    std::string describe() const;
};

// Collected from every thread that reaches the replay.
class Divergences {
public:
    void add(Divergence divergence);
    std::optional<Divergence> first() const;
    std::vector<Divergence> all() const; // the first ones, up to a hundred
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<Divergence> kept_;
    std::size_t count_ = 0;
};

// The capture's records as the replay takes them, read on demand and
// dropped once every part of the replay has passed them (replay.cpp).
class ReplayFeed;

// A board whose answers come from a capture's USB records.
class ReplayBoard : public Board {
public:
    // model: the board's model where the capture shows no ids; otherwise the
    // ids and descriptors are the capture's.
    ReplayBoard(std::shared_ptr<ReplayFeed> feed, std::shared_ptr<Divergences> divergences,
                std::optional<Model> model = std::nullopt);

    bool open_refused() const override { return false; }
    int on_set_configuration(unsigned value) override;
    int on_claim_interface(unsigned interface) override;
    int on_set_interface(unsigned interface, unsigned alternate) override;
    int on_reset() override;
    long on_out_transfer(std::uint8_t endpoint, const Bytes &wire) override;
    int on_in_started(std::uint8_t endpoint) override;
    std::optional<Bytes> take_in(std::uint8_t endpoint, std::size_t capacity) override;
    std::optional<bool> on_bus_scan() override;
    Bytes descriptors() const override;

    // Reports the records the library never reached.
    void finish();
    // Where the records read ahead of the library grew past the bound:
    // reports the stream the library left behind and lets its records go.
    void keep_bounded();
    // USB records answered so far.
    std::size_t replayed() const;
    // The records of the IN transfers answered so far, in order, from the
    // first-th (the last thousand or so are kept).
    std::vector<std::size_t> answered_from(std::size_t first = 0) const;
    std::size_t answers() const;

private:
    enum Stream { Control, Bulk, Interrupt, Scan, streams };
    class Locked; // the board's lock, then the feed's; lets go of what no stream needs on leaving
    bool in_use_locked(Stream stream) const;
    const UsbOp *op_at_locked(std::size_t index);
    const UsbOp *next_locked(Stream stream);
    const UsbOp *take_locked(Stream stream, UsbOp::Kind kind, const char *what, bool &mismatched);
    void diverged_locked(Stream stream, const UsbOp &op, const std::string &what, std::string recorded,
                         std::string replayed);
    void never_made_locked(const UsbOp &op);
    int control(UsbOp::Kind kind, unsigned value, const char *what);
    bool later_session_locked();
    unsigned next_session_locked();
    void come_back_as_locked(unsigned session);
    void leftovers_locked(bool every_session);
    void past_end_locked(const char *what, const std::string &replayed);
    void pulled_between_calls_locked(bool mismatched);
    void advance_locked();
    void trim_locked();

    const std::shared_ptr<ReplayFeed> feed_;
    const std::shared_ptr<Divergences> divergences_;
    const bool strict_control_; // the capture holds the library's own calls, not only the bus

    // Guards what follows; reached from umockdev's thread and the library's.
    // Taken before the feed's.
    mutable std::mutex replay_mutex_;
    Bytes descriptors_; // of the session's board
    // Each stream's next record, as an index of the feed's USB records; a
    // stream left behind stops holding them until the next session.
    std::size_t cursor_[streams] = {};
    bool left_behind_[streams] = {};
    std::size_t taken_end_ = 0; // past the last record any stream took
    unsigned session_ = 0;
    bool gone_ = false; // the recording shows the board unplugged
    bool scanned_away_ = false; // kivio's own: the last scan missed the board
    std::optional<Bytes> decided_bulk_, decided_interrupt_;
    std::size_t replayed_ = 0;
    std::size_t last_[streams] = {}; // the record last replayed on each stream
    std::deque<std::size_t> answered_;
    std::size_t answered_before_ = 0; // the answers no longer kept
};

// The EXTIO board's end of the serial line, answering from the capture's
// serial records: the bytes the library writes are matched against the
// recorded writes, and each write is answered with what the recorded reads
// after it got.
class ReplayLine {
public:
    ReplayLine(std::shared_ptr<ReplayFeed> feed, std::shared_ptr<Divergences> divergences);

    // Bytes the library put on the line; returns the bytes to answer.
    std::vector<std::uint8_t> take(const std::uint8_t *bytes, std::size_t count);
    void finish();
    // As ReplayBoard::keep_bounded, for the line's exchanges.
    void keep_bounded();

private:
    bool exchange_locked(); // the exchange under way is read (whole), or there is none
    const std::shared_ptr<ReplayFeed> feed_;
    const std::shared_ptr<Divergences> divergences_;
    std::mutex mutex_;     // taken before the feed's
    std::size_t next_ = 0; // the exchange under way, as an index of the feed's
    RecordBytes received_; // of the exchange under way
    bool past_end_reported_ = false;
};

// The library's six exports, however the host reaches them.
using Exports = host::Exports;

// Makes one recorded host call through the exports (kiv_io_set_loggers: the
// host's sinks); returns what a replay compares, init's bool or read_pad's
// word, and nullopt for the calls that return nothing.
std::optional<std::uint32_t> make_call(const Exports &exports, const HostCall &call);

// Told what the replayed host does, as it happens.
class ReplayObserver {
public:
    virtual ~ReplayObserver() = default;
    virtual void logged(const char *sink, const char *tag, const char *text) = 0;
    virtual void called(const HostCall &call, std::uint32_t result) = 0;
};

// A capture ready to replay: the board for the cabinet, the EXTIO line, the
// host's calls. The records are read as the replay needs them and dropped
// once it has passed them; what is decided before the replay starts (the
// board's configuration, the EXTIO road, the host's threads) is decided from
// the first records (`ahead`).
class Replay {
public:
    // The records read before the replay starts, and how far a part of the
    // replay reads ahead of the others.
    static constexpr std::size_t ahead = 65536;

    explicit Replay(Recording recording, std::optional<Model> model = std::nullopt);
    // calls: the host's calls named apart (a capture of the board alone), in
    // place of the capture's.
    explicit Replay(std::unique_ptr<RecordStream> records, std::optional<Model> model = std::nullopt,
                    std::optional<std::vector<HostCall>> calls = std::nullopt);
    ~Replay();
    static Replay from_file(const std::string &path, std::optional<Model> model = std::nullopt);

    // What the capture says of itself, as far as it has been read (whole once
    // the replay has reached its end).
    RecordSummary summary() const;
    // Of the records read before the replay starts (the whole capture if it
    // is no longer): the host's calls and the threads they were made on.
    std::size_t calls_ahead() const;
    std::size_t threads_ahead() const;
    // Whether the records read before the replay started are the whole capture.
    bool read_whole_ahead() const;

    // The board that answers from the capture, for Cabinet::plug. Made once;
    // the replay keeps a pointer to it.
    std::unique_ptr<ReplayBoard> make_board();
    ReplayBoard *board() const { return board_; }
    ReplayLine &line() { return *line_; }

    // How the recorded cabinet reached its EXTIO board: over a serial line
    // (then the settings name the replay's own), through the P2IO
    // pass-through, or not at all.
    enum class ExtioRoad { Serial, PassThrough, None };
    ExtioRoad extio_road() const;
    // The settings file for the replay: the EXTIO line at serial_port when
    // the capture used one, and the HD lamp variant given.
    std::string settings_text(const std::string &serial_port, const std::string &hd_variant = "0") const;

    // Makes the recorded calls in their order on this thread, comparing each
    // result and each log line. paced: each call waits for its recorded
    // moment. Ends early when stop is set.
    void run_calls(const Exports &exports, ReplayObserver *observer = nullptr, bool paced = false,
                   const std::atomic<bool> *stop = nullptr);
    // Reports what the library never reached, on every stream.
    void finish();

    std::optional<Divergence> first_divergence() const { return divergences_->first(); }
    std::vector<Divergence> divergences() const { return divergences_->all(); }

    // Called by the replay's log sinks.
    void logged(const char *sink, const char *tag, const char *format, const char *text);

private:
    std::optional<HostCall> entry_at(std::size_t index);
    HostCall returned(std::size_t index, const HostCall &entry);
    void keep_bounded();

    std::shared_ptr<Divergences> divergences_;
    std::shared_ptr<ReplayFeed> feed_;
    std::optional<Model> model_;
    ExtioRoad road_ = ExtioRoad::None;
    ReplayBoard *board_ = nullptr;
    std::unique_ptr<ReplayLine> line_;
    // The host's calls named apart from the capture, if they are.
    std::optional<std::vector<HostCall>> calls_apart_;
    RecordSummary::Source source_ = RecordSummary::Source::Kivio;

    std::mutex log_mutex_; // guards what follows; taken before the feed's
    std::size_t next_line_ = 0;
    bool line_past_end_ = false;
    ReplayObserver *observer_ = nullptr;
    bool calls_run_ = false;
};

} // namespace sim
