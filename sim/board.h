// A simulated I/O board: what it answers on each endpoint, the faults it is
// told to show, and a record of everything the library did to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/board_model.h"
#include "extio_model.h"
#include "lamps.h"

namespace sim {

// The models are the library's own (base/board_model.h): a board answers as
// its row there says, so a model added to that table is simulated too.
using Model = BoardType;

struct UsbIds {
    std::uint16_t vendor;
    std::uint16_t product;
};

// The model's row of the library's table; NoBoard has none and throws
// std::invalid_argument, as a board of that model does.
const BoardProfile &row_of(Model model);
UsbIds ids_of(Model model);
// "dragon", "chimera", "p2io": the name the tools and the tests give a model.
const char *name_of(Model model);
// The model of the library's table with these ids, if one has them.
std::optional<Model> model_with(UsbIds ids);
// The model of a name, if one has it.
std::optional<Model> model_named(std::string_view name);
// Every model, in the order of the library's table.
std::vector<Model> models();

using Bytes = std::vector<std::uint8_t>;

// One thing the library did to the board, in the order it happened.
struct Event {
    enum class Kind {
        SetConfiguration, // value: the configuration
        ClaimInterface,   // value: the interface
        ReleaseInterface, // value: the interface
        SetInterface,     // value: the alternate setting
        Reset,
        BulkOut,     // bytes: as written on the wire
        BulkIn,      // bytes: what the board handed back (may be empty)
        InterruptIn, // bytes: what the board handed back (may be empty)
    };
    Kind kind;
    unsigned value = 0;
    Bytes bytes;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

std::string to_string(Event::Kind kind);

struct BoardConfig {
    Model model = Model::Dragon;
    std::optional<UsbIds> ids; // other ids than the model's own
    std::uint8_t configuration_value = 1;
    std::uint8_t interfaces = 1;
    bool has_configuration = true; // false: the device reports no configuration
};

// How the interrupt endpoint answers when no read is scripted.
enum class InputForm {
    Long12,  // one 12-byte read per frame
    Long16,  // one 16-byte read per frame
    Packets, // three 4-byte reads per frame, the first led by 0x80
    Empty,   // every read completes at once with no data
    Silent,  // reads wait for the library's own time-out
};

// How the bulk IN endpoint answers when no read is scripted.
enum class BulkMode {
    Answer, // one escaped reply per packet written; an empty read when none is due
    Empty,  // every read completes at once with no data
    Silent, // reads wait for the library's own time-out
};

// One answer of a timed script, for one IN transfer: it comes this long after
// the transfer began, or, with no bytes, never (the transfer waits out the
// library's time-out).
struct TimedRead {
    std::chrono::milliseconds after{0};
    std::optional<Bytes> bytes;
};

// The attachment beneath libusb (umockdev on Linux, the stand-in libusb0.dll
// on Windows) calls the virtual members; another model (a board that answers
// from a capture) stands in by overriding them.
class Board {
public:
    explicit Board(const BoardConfig &config);
    virtual ~Board() = default;
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    BoardConfig config() const;
    UsbIds ids() const;

    // Faults: the next calls are refused with this errno (0 accepts again).
    void refuse_configuration(int error);
    void refuse_claim(unsigned interface, int error);
    void refuse_open(bool refuse);
    virtual bool open_refused() const;

    // Interrupt endpoint. Scripted reads come first, one per transfer; an
    // empty one completes the transfer with no data.
    void script_interrupt_reads(const std::vector<Bytes> &reads);
    void set_input_form(InputForm form);
    // Frame bytes 1 to 3 as the board sends them: active-low input bits.
    void set_inputs(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3);
    std::size_t interrupt_reads_served() const;
    // IN transfers the library started on this endpoint, answered or not.
    std::size_t in_transfers_started(std::uint8_t endpoint) const;

    // A board that answers in its own time: every IN transfer started on
    // endpoint takes the next answer of steps, then of repeated, round and
    // round for good (if any). While it lasts it comes before the scripted
    // reads and the endpoint's mode.
    void script_timed_reads(std::uint8_t endpoint, const std::vector<TimedRead> &steps,
                            const std::vector<TimedRead> &repeated = {});

    // Bulk IN endpoint. Scripted reads come first, one per transfer.
    void script_bulk_reads(const std::vector<Bytes> &reads);
    void set_bulk_mode(BulkMode mode);
    // In Answer mode, each reply is due this long after the packet it
    // answers; until then the reads wait for it (within their time-outs).
    void delay_replies(std::chrono::milliseconds delay);
    // The next bulk writes take only this many bytes each (nullopt: all).
    void limit_bulk_writes(std::optional<std::size_t> bytes);
    // Scripted bulk reads longer than the library's buffer report their
    // whole length (only the buffer's worth of bytes lands): a stack that
    // breaks its contract.
    void over_report_bulk_reads(bool over_report);

    // Every packet written to the bulk OUT endpoint, unescaped.
    std::vector<Bytes> packets() const;
    std::vector<Event> events() const;
    std::vector<Event> events(Event::Kind kind) const;
    void clear_events();

    // The last lamp command (0x24) the board took, decoded for its model:
    // which lamp outputs are on. Nullopt before the first.
    std::optional<LampCommand> lamps() const;
    std::size_t lamp_commands() const;

    // The EXTIO lamp board behind a P2IO board's RS-232 pass-through. The
    // pass-through opens with command 0x38 and closes at a device reset;
    // while open, each 0x3A hands its frame bytes to the lamp board, and
    // 0x3B answers with what the lamp board said since.
    const ExtioBoardModel &pass_through() const { return extio_; }
    bool pass_through_open() const;

    // Called by the attachment. Results are 0 or an errno.
    virtual int on_set_configuration(unsigned value);
    virtual int on_claim_interface(unsigned interface);
    void on_release_interface(unsigned interface);
    virtual int on_set_interface(unsigned interface, unsigned alternate);
    virtual int on_reset();
    // Returns how many of the bytes the board took.
    std::size_t on_bulk_out(const Bytes &wire);
    // An OUT transfer: the bytes taken, or -errno when the transfer fails.
    virtual long on_out_transfer(std::uint8_t endpoint, const Bytes &wire);
    // Data for an IN transfer on endpoint, if the board has an answer now:
    // an empty vector completes it with no data; nullopt keeps it pending.
    virtual std::optional<Bytes> take_in(std::uint8_t endpoint, std::size_t capacity);
    // An IN transfer begins; an errno fails it at once.
    virtual int on_in_started(std::uint8_t endpoint);
    // The library begins a scan of the bus: whether the board is to be on the
    // bus for it (nullopt: as it is). The simulated boards stay as plugged.
    virtual std::optional<bool> on_bus_scan() { return std::nullopt; }
    // What its usbfs node reads: the device descriptor followed by the whole
    // configuration descriptor.
    virtual Bytes descriptors() const;

    // Escaping as the board link uses it: behind the sync byte, 0xAA and 0xFF
    // travel as 0xFF followed by their complement.
    static Bytes escape(const Bytes &packet);
    static Bytes unescape(const Bytes &wire);

protected:
    // Another board in this one's place (a capture shows one plugged in):
    // its model, ids and configuration from now on. The cabinet shows it
    // anew, under a new address, at its next scan of the bus or replug.
    // Throws std::invalid_argument for NoBoard, as the constructor does.
    void become(const BoardConfig &config);

private:
    // The timed script of one IN endpoint, and the answer the transfer under
    // way is due, from when.
    struct TimedScript {
        std::deque<TimedRead> steps;
        std::vector<TimedRead> repeated;
        std::size_t next_repeated = 0;
        std::optional<TimedRead> due;
        std::chrono::steady_clock::time_point started;
    };
    TimedScript &timed_script_locked(std::uint8_t endpoint);
    Bytes next_input_frame_locked();
    Bytes reply_to_locked(const Bytes &packet);

    mutable std::mutex mutex_;
    BoardConfig config_; // guarded by mutex_: become() may change it while the attachment serves the board
    int refuse_configuration_ = 0;
    std::vector<std::pair<unsigned, int>> refused_claims_;
    bool refuse_open_ = false;

    TimedScript timed_interrupt_;
    TimedScript timed_bulk_;
    std::deque<Bytes> interrupt_script_;
    InputForm input_form_ = InputForm::Long12;
    std::uint8_t inputs_[3] = {0xFF, 0xFF, 0xFF};
    int packet_phase_ = 0;
    std::uint8_t frame_counter_ = 0;
    std::size_t interrupt_served_ = 0;
    std::size_t interrupt_started_ = 0;
    std::size_t bulk_in_started_ = 0;

    std::deque<Bytes> bulk_script_;
    BulkMode bulk_mode_ = BulkMode::Answer;
    struct Reply {
        std::chrono::steady_clock::time_point due;
        Bytes wire;
    };
    std::deque<Reply> replies_due_;
    std::chrono::milliseconds reply_delay_{0};
    std::optional<std::size_t> bulk_write_limit_;
    bool over_report_bulk_reads_ = false;

    std::vector<Bytes> packets_;
    std::vector<Event> events_;
    CabinetLamps lamps_;

    ExtioBoardModel extio_;
    bool pass_through_open_ = false;
    Bytes pass_through_answers_;
};

} // namespace sim
