// The board packet and the command exchange.
//
// A command and its response have the same form:
//
//   byte  0      1        2          3         4 .. len+1
//       +------+--------+----------+---------+-------------+
//       | 0xAA | len    | sequence | command | payload ... |
//       +------+--------+----------+---------+-------------+
//        sync   len = the bytes behind it before escaping (2 + payload)
//
//   sequence: 0 to 15 (0 to 14 on P2IO), stamped by send_command unless the
//   caller keeps its own; never needs escaping.
//
// Escaping, on the wire only: behind the sync byte every 0xAA or 0xFF goes
// out as the marker 0xFF followed by the byte's complement,
//
//   0xAA -> 0xFF 0x55        0xFF -> 0xFF 0x00
//
// so a lone 0xAA on the wire always starts a packet. Commands go out on bulk
// endpoint 0x02; responses come back on 0x81, where anything ahead of the
// sync byte and repeated sync bytes ahead of the length are skipped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/board_model.h"
#include "base/locks.h"

inline constexpr std::uint8_t packet_sync = 0xAA;
inline constexpr std::uint8_t escape_marker = 0xFF;

inline constexpr std::size_t transmit_buffer_size = 260;
inline constexpr std::size_t receive_area_size = 128;
inline constexpr std::size_t read_buffer_size = 64;
inline constexpr std::size_t response_buffer_size = 256;
// A fresh response is read until its sync and length bytes and one more are in.
inline constexpr std::int32_t fresh_response_expected = 3;

// The number of the last packet sent; 0 at load, never reset. Taken under
// exchange_lock, so that the packets go out in the order of their numbers.
extern std::uint8_t sequence_counter GUARDED_BY(exchange_lock);

// A copy of the last exchange's response and its count (or, for the count
// only, of the start-up flush). Exchanges under different outer locks may
// store at once, so the bytes are atomic each; nothing in the library reads them.
extern std::atomic<std::uint8_t> response_buffer[response_buffer_size];
extern std::atomic<std::int32_t> response_length;

// Takes the next sequence number for a board of this type (mod 16, mod 15 on
// P2IO) and returns it.
std::uint8_t advance_sequence(BoardType type) REQUIRES(exchange_lock);

constexpr bool needs_escape(std::uint8_t byte) { return byte == packet_sync || byte == escape_marker; }

// The wire size of a packet: length + 2 bytes plus one per escaped byte.
std::size_t escaped_size(const std::uint8_t *packet);

// Escapes a packet into wire; returns the wire count, or 0 (and writes
// nothing) when the escaped packet would not fit capacity bytes.
std::size_t escape_packet(const std::uint8_t *packet, std::uint8_t *wire, std::size_t capacity);

// Removes the escape markers of count stored bytes in place, walking from
// index from; each marker's byte moves forward and is complemented, and the
// places freed at the end are zeroed.
void unescape_in_place(std::uint8_t *bytes, std::size_t count, std::size_t from);

// Reassembles one response, or the rest of one, from the bulk reads fed to it
// one at a time. It stores at most capacity bytes; bytes that do not fit are
// dropped and not counted, but still tell when the response is complete.
class ResponseReassembly {
public:
    enum class Next {
        read,           // read again
        pause_and_read, // nothing synchronised yet: pause 3 ms, then read again
        done,           // the response is in
        gave_up,        // a second empty read: the board has nothing more
    };

    ResponseReassembly(std::uint8_t *destination, std::size_t capacity, std::int32_t expected, bool continuation);

    // One bulk read's result: count bytes, or an empty or failed read when
    // count is zero or negative.
    Next add_read(const std::uint8_t *bytes, int count);

    // Bytes stored minus the escape markers among them.
    std::int32_t received() const;
    // The whole response has arrived, whether or not all of it was stored.
    bool complete() const;
    std::int32_t expected() const { return expected_; }

    // Unescapes the stored bytes in place; returns received().
    std::int32_t finish();

private:
    // Reads that store nothing before the call gives up.
    static constexpr int reads_without_progress_limit = 64;

    Next take(const std::uint8_t *bytes, int count);
    void append(std::uint8_t byte);

    std::uint8_t *destination_;
    std::size_t capacity_;
    std::int32_t expected_;
    std::size_t marker_scan_from_; // the length byte is taken as it arrives
    bool synchronised_;
    bool length_seen_;
    int misses_ = 0;
    int reads_without_progress_ = 0;
    std::size_t stored_ = 0;
    std::size_t stored_markers_ = 0;
    std::size_t arrived_ = 0; // every byte taken in, stored or dropped
    std::size_t arrived_markers_ = 0;
    bool data_byte_due_ = false; // the last byte taken in was a marker
};

// exchange_lock across the two halves of an exchange, which run in two
// functions: the write (send_command, or the start-up flush) enters it, and
// read_response, which takes the hold over, leaves it once the reads are
// done. Move-only, so each entry is left exactly once; a hold dropped before
// it reaches read_response leaves the lock as it goes.
//
// The thread-safety analysis cannot follow a lock that moves with an object
// from one function to another. It sees the hold as the lock itself: enter()
// acquires exchange_lock, leave() and read_response release it. It sees
// neither the moves nor what the destructor leaves, so a path that would
// leave the lock only through the destructor is refused: each path says where
// the lock is left.
class [[nodiscard]] ExchangeHold {
public:
    static ExchangeHold enter() ACQUIRE(exchange_lock)
    {
        enter_section(exchange_lock);
        return ExchangeHold();
    }
    ExchangeHold(ExchangeHold &&other) noexcept : held_(std::exchange(other.held_, false)) {}
    ExchangeHold &operator=(ExchangeHold &&) = delete;
    ExchangeHold(const ExchangeHold &) = delete;
    ExchangeHold &operator=(const ExchangeHold &) = delete;
    ~ExchangeHold() { leave(); }

    // Escape: the analysis cannot tell whether this hold still holds the lock;
    // to it, a call on a hold already handed over is a second release.
    void leave() RELEASE(exchange_lock) NO_THREAD_SAFETY_ANALYSIS
    {
        if (std::exchange(held_, false))
            leave_section(exchange_lock);
    }

private:
    ExchangeHold() = default;
    bool held_ = true;
};

// Stamps, escapes and writes one packet (length + 2 bytes of it) and collects
// the board's response into response_buffer. False when nothing was sent: no
// board is open, or the packet is refused (length 0, or too long to escape
// into the transmit buffer); a refused packet changes nothing.
bool send_command(std::uint8_t *packet, bool keep_sequence, bool verbose);

// Reads one response, or the rest of one, into destination, storing at most
// capacity bytes, and leaves exchange_lock before it returns. It gives up at
// the second empty read, or once two reads' time-outs (2 s) have gone by,
// whichever comes first. When complete is given, it tells whether the whole
// response arrived (stored or not).
std::int32_t read_response(ExchangeHold hold, std::uint8_t *destination, std::size_t capacity, std::int32_t expected,
                           bool continuation, bool *complete = nullptr) RELEASE(exchange_lock);
