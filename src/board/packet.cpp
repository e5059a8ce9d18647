#include "board/packet.h"

#include <algorithm>
#include <cstring>

#include "board/read_deadline.h"
#include "board/usb_link.h"
#include "base/outside.h"
#include "base/log.h"

std::uint8_t sequence_counter = 0;
std::atomic<std::uint8_t> response_buffer[response_buffer_size] = {};
std::atomic<std::int32_t> response_length{0};

namespace {
constexpr const char *tag = exchange_log_tag;
constexpr int bulk_out_endpoint = 0x02;
constexpr int bulk_in_endpoint = 0x81;
constexpr int transfer_timeout_ms = 1000;
constexpr int empty_reads_to_give_up = 2;
constexpr DWORD unsynchronised_pause_ms = 3;

// Sequence numbers run mod 16 while no board is known.
constexpr unsigned default_sequence_modulus = 16;

std::uint8_t sequence_after(std::uint8_t current, BoardType type)
{
    const BoardProfile *profile = profile_of(type);
    const unsigned modulus = profile != nullptr ? profile->sequence_modulus : default_sequence_modulus;
    const unsigned next = (current + 1u) % 256u;
    return static_cast<std::uint8_t>(next % modulus);
}

// A packet with no length has no sequence byte to stamp; one too long for the
// transmit buffer once escaped cannot go out. The number the counter hands out
// is below 16 and never needs escaping, whatever the caller put there.
bool refuses(const std::uint8_t *packet, bool keep_sequence)
{
    if (packet[1] == 0)
        return true;
    std::size_t wire_size = escaped_size(packet);
    if (!keep_sequence && needs_escape(packet[2]))
        --wire_size;
    return wire_size > transmit_buffer_size;
}

void stamp(std::uint8_t *packet, bool keep_sequence) REQUIRES(exchange_lock)
{
    if (keep_sequence)
        sequence_counter = packet[2];
    else
        packet[2] = advance_sequence(board_type.load());
}

// The caller holds exchange_lock: the write is the first half of an exchange.
void write_wire(usb_dev_handle *handle, std::uint8_t *wire, std::size_t count) REQUIRES(exchange_lock)
{
    const int written = outside().usb_bulk_write(handle, bulk_out_endpoint, reinterpret_cast<char *>(wire),
                                                 static_cast<int>(count), transfer_timeout_ms);
    if (written != static_cast<int>(count))
        log_to(log_info, tag, "Python23IO message to send was truncated. Sent %d/%d bytes", written,
               static_cast<int>(count));
}

// The response, read once, and once more for the rest when the first read
// ended short. The lock is left between the two and entered again.
std::int32_t collect_response(ExchangeHold hold, std::uint8_t (&receive)[receive_area_size], bool verbose)
    RELEASE(exchange_lock)
{
    bool complete = false;
    std::int32_t received =
        read_response(std::move(hold), receive, sizeof receive, fresh_response_expected, false, &complete);
    response_length.store(received);
    // Judged on what arrived: a whole reply too long for the receive area is
    // stored short, but asking again would only cost two more reads.
    if (complete)
        return received;

    if (verbose)
        log_to(log_info, tag, "Something is fishy, asking again...");
    const bool continuation = received >= 2;
    received += read_response(ExchangeHold::enter(), receive + received,
                              sizeof receive - static_cast<std::size_t>(received), receive[1] - received, continuation);
    response_length.store(received);
    if (verbose)
        log_to(log_info, tag, "2nd attempt full response is %d/%d bytes ", static_cast<int>(received), receive[1] + 2);
    return received;
}
} // namespace

std::uint8_t advance_sequence(BoardType type)
{
    sequence_counter = sequence_after(sequence_counter, type);
    return sequence_counter;
}

std::size_t escaped_size(const std::uint8_t *packet)
{
    const std::size_t last = std::size_t{packet[1]} + 1;
    std::size_t size = last + 1;
    for (std::size_t i = 1; i <= last; ++i)
        size += needs_escape(packet[i]) ? 1 : 0;
    return size;
}

std::size_t escape_packet(const std::uint8_t *packet, std::uint8_t *wire, std::size_t capacity)
{
    const std::size_t size = escaped_size(packet);
    if (size > capacity)
        return 0;
    const std::size_t last = std::size_t{packet[1]} + 1;
    std::size_t out = 0;
    wire[out++] = packet[0];
    for (std::size_t i = 1; i <= last; ++i) {
        if (needs_escape(packet[i])) {
            wire[out++] = escape_marker;
            wire[out++] = static_cast<std::uint8_t>(~packet[i]);
        } else {
            wire[out++] = packet[i];
        }
    }
    return out;
}

void unescape_in_place(std::uint8_t *bytes, std::size_t count, std::size_t from)
{
    // The same result as removing each marker and shifting the rest forward:
    // a marker stored without its data byte becomes the complement of 0.
    std::size_t out = from;
    for (std::size_t in = from; in < count; ++in, ++out) {
        if (needs_escape(bytes[in])) {
            ++in;
            bytes[out] = static_cast<std::uint8_t>(~(in < count ? bytes[in] : 0));
        } else {
            bytes[out] = bytes[in];
        }
    }
    if (out < count)
        std::memset(bytes + out, 0, count - out);
}

ResponseReassembly::ResponseReassembly(std::uint8_t *destination, std::size_t capacity, std::int32_t expected,
                                       bool continuation)
    : destination_(destination), capacity_(capacity), expected_(expected), marker_scan_from_(continuation ? 0 : 2),
      synchronised_(continuation), length_seen_(continuation)
{
}

ResponseReassembly::Next ResponseReassembly::add_read(const std::uint8_t *bytes, int count)
{
    if (count <= 0) {
        count = 0;
        if (++misses_ == empty_reads_to_give_up)
            return Next::gave_up;
    }
    // A read that stores nothing (no sync byte yet, or doubled sync bytes
    // only) is no empty read, but a board that sends nothing else would hold
    // the exchange for ever: after enough of them the call gives up as it
    // does at a second empty read.
    const std::size_t arrived_before = arrived_;
    const Next next = take(bytes, count);
    if (count > 0 && arrived_ == arrived_before && ++reads_without_progress_ == reads_without_progress_limit)
        return Next::gave_up;
    return next;
}

ResponseReassembly::Next ResponseReassembly::take(const std::uint8_t *bytes, int count)
{
    int at = 0;
    if (!synchronised_) {
        while (at < count && bytes[at] != packet_sync)
            ++at;
        if (at == count)
            return Next::pause_and_read;
        synchronised_ = true;
        append(bytes[at++]);
    }
    if (!length_seen_) {
        while (at < count && bytes[at] == packet_sync)
            ++at;
        if (at < count) {
            expected_ = bytes[at];
            length_seen_ = true;
            append(bytes[at++]);
        }
    }
    while (at < count)
        append(bytes[at++]);

    // Completion is judged on what arrived, so that a response too long for
    // the destination is still read to its end rather than left on the board.
    const std::int64_t arrived = static_cast<std::int64_t>(arrived_ - arrived_markers_);
    return arrived < std::int64_t{expected_} + 2 ? Next::read : Next::done;
}

void ResponseReassembly::append(std::uint8_t byte)
{
    bool marker = false;
    if (arrived_ >= marker_scan_from_) {
        if (data_byte_due_)
            data_byte_due_ = false;
        else if (needs_escape(byte))
            marker = data_byte_due_ = true;
    }
    ++arrived_;
    arrived_markers_ += marker ? 1 : 0;
    if (stored_ < capacity_) {
        destination_[stored_++] = byte;
        stored_markers_ += marker ? 1 : 0;
    }
}

bool ResponseReassembly::complete() const
{
    return length_seen_ && static_cast<std::int64_t>(arrived_ - arrived_markers_) >= std::int64_t{expected_} + 2;
}

std::int32_t ResponseReassembly::received() const { return static_cast<std::int32_t>(stored_ - stored_markers_); }

std::int32_t ResponseReassembly::finish()
{
    unescape_in_place(destination_, stored_, marker_scan_from_);
    return received();
}

std::int32_t read_response(ExchangeHold hold, std::uint8_t *destination, std::size_t capacity, std::int32_t expected,
                           bool continuation, bool *complete)
{
    ResponseReassembly reassembly(destination, capacity, expected, continuation);
    // A board that keeps sending a little never makes two empty reads: the
    // call ends, as on a silent board, once the time of two has gone by.
    const ReadDeadline deadline(empty_reads_to_give_up, transfer_timeout_ms);
    std::uint8_t read_buffer[read_buffer_size];
    for (;;) {
        std::memset(read_buffer, 0, sizeof read_buffer);
        // The hold keeps close_board out: the handle cannot go away under
        // these reads. No board reads as empty.
        usb_dev_handle *handle = usb_handle.load();
        const int n = handle == nullptr
                          ? 0
                          : outside().usb_bulk_read(handle, bulk_in_endpoint, reinterpret_cast<char *>(read_buffer),
                                                    sizeof read_buffer, deadline.next_timeout_ms());
        // A libusb (or a board it lets over-report) claiming more than the
        // buffer holds gets no more than the buffer.
        const ResponseReassembly::Next next =
            reassembly.add_read(read_buffer, std::min(n, static_cast<int>(sizeof read_buffer)));
        if (next == ResponseReassembly::Next::done)
            break;
        if (next == ResponseReassembly::Next::gave_up || deadline.passed()) {
            log_to(log_info, tag, "Python23IO must have given up sending data we need (%d/%d bytes)",
                   static_cast<int>(reassembly.received()), static_cast<int>(reassembly.expected()));
            break;
        }
        if (next == ResponseReassembly::Next::pause_and_read)
            outside().pause(capture_format::pause::exchange, unsynchronised_pause_ms);
    }
    hold.leave();
    if (complete != nullptr)
        *complete = reassembly.complete();
    return reassembly.finish();
}

bool send_command(std::uint8_t *packet, bool keep_sequence, bool verbose)
{
    if (usb_handle.load() == nullptr || refuses(packet, keep_sequence))
        return false;
    ExchangeHold hold = ExchangeHold::enter();
    usb_dev_handle *handle = usb_handle.load();
    // The board was closed since the test above.
    if (handle == nullptr) {
        hold.leave();
        return false;
    }
    // Numbered under the lock: callers under different outer locks (the lamp
    // writers, the EXTIO pass-through) write in the order of their numbers.
    stamp(packet, keep_sequence);
    std::uint8_t transmit[transmit_buffer_size];
    const std::size_t count = escape_packet(packet, transmit, sizeof transmit);
    write_wire(handle, transmit, count);

    std::uint8_t receive[receive_area_size] = {};
    const std::int32_t received = collect_response(std::move(hold), receive, verbose);
    for (std::int32_t i = 0; i < received; ++i)
        response_buffer[i].store(receive[i], std::memory_order_relaxed);
    return true;
}
