#include "board/packet.h"

#include <cstring>

#include "board/usb_link.h"

std::atomic<std::uint8_t> sequence_counter{0};
std::atomic<std::uint8_t> response_buffer[response_buffer_size] = {};
std::atomic<std::int32_t> response_length{0};

namespace {
constexpr const char *tag = "zorvane:: bulk read";
constexpr int bulk_out_endpoint = 0x02;
constexpr int bulk_in_endpoint = 0x81;
constexpr int transfer_timeout_ms = 1000;
constexpr int empty_reads_to_give_up = 2;
constexpr DWORD unsynchronised_pause_ms = 3;

std::uint8_t sequence_after(std::uint8_t current, BoardType type)
{
    const unsigned next = (current + 1u) % 256u;
    return static_cast<std::uint8_t>(next % (type == BoardType::P2IO ? 15u : 16u));
}
} // namespace

std::uint8_t advance_sequence(BoardType type)
{
    // Lamp writers and the EXTIO pass-through advance it under different
    // outer locks; one compare-exchange per step hands each caller its own number.
    std::uint8_t current = sequence_counter.load();
    std::uint8_t next;
    do {
        next = sequence_after(current, type);
    } while (!sequence_counter.compare_exchange_weak(current, next));
    return next;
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
    : destination_(destination), capacity_(capacity), expected_(expected),
      marker_scan_from_(continuation ? 0 : 2), synchronised_(continuation), length_seen_(continuation)
{
}

ResponseReassembly::Next ResponseReassembly::add_read(const std::uint8_t *bytes, int count)
{
    if (count <= 0) {
        count = 0;
        if (++misses_ == empty_reads_to_give_up)
            return Next::gave_up;
    }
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

std::int32_t ResponseReassembly::received() const { return static_cast<std::int32_t>(stored_ - stored_markers_); }

std::int32_t ResponseReassembly::finish()
{
    unescape_in_place(destination_, stored_, marker_scan_from_);
    return received();
}

std::int32_t read_response(std::uint8_t *destination, std::size_t capacity, std::int32_t expected, bool continuation)
{
    ResponseReassembly reassembly(destination, capacity, expected, continuation);
    std::uint8_t read_buffer[read_buffer_size];
    for (;;) {
        std::memset(read_buffer, 0, sizeof read_buffer);
        // The caller holds exchange_lock, which close_board also takes: the
        // handle cannot go away under these reads. No board reads as empty.
        usb_dev_handle *handle = usb_handle.load();
        const int n = handle == nullptr ? 0
                                        : usb_bulk_read(handle, bulk_in_endpoint, reinterpret_cast<char *>(read_buffer),
                                                        sizeof read_buffer, transfer_timeout_ms);
        const ResponseReassembly::Next next = reassembly.add_read(read_buffer, n);
        if (next == ResponseReassembly::Next::gave_up) {
            log_to(log_info, tag, "Python23IO must have given up sending data we need (%d/%d bytes)",
                   static_cast<int>(reassembly.received()), static_cast<int>(reassembly.expected()));
            break;
        }
        if (next == ResponseReassembly::Next::done)
            break;
        if (next == ResponseReassembly::Next::pause_and_read)
            Sleep(unsynchronised_pause_ms);
    }
    // Entered by the caller (send_command, or the start-up flush) just before this call.
    LeaveCriticalSection(&exchange_lock);
    return reassembly.finish();
}

bool send_command(std::uint8_t *packet, bool keep_sequence, bool verbose)
{
    if (usb_handle.load() == nullptr)
        return false;
    // Without a length there is no sequence byte to stamp.
    if (packet[1] == 0)
        return false;
    // Refused before anything changes; the number the counter hands out is
    // below 16 and never needs escaping.
    std::size_t wire_size = escaped_size(packet);
    if (!keep_sequence && needs_escape(packet[2]))
        --wire_size;
    if (wire_size > transmit_buffer_size)
        return false;

    if (keep_sequence)
        sequence_counter.store(packet[2]);
    else
        packet[2] = advance_sequence(board_type.load());

    std::uint8_t transmit[transmit_buffer_size];
    const std::size_t count = escape_packet(packet, transmit, sizeof transmit);
    std::uint8_t receive[receive_area_size] = {};

    // Left by read_response below, after the reads of the response.
    EnterCriticalSection(&exchange_lock);
    usb_dev_handle *handle = usb_handle.load();
    if (handle == nullptr) {
        // The board was closed between the test above and here.
        LeaveCriticalSection(&exchange_lock);
        return false;
    }
    const int written = usb_bulk_write(handle, bulk_out_endpoint, reinterpret_cast<char *>(transmit),
                                       static_cast<int>(count), transfer_timeout_ms);
    if (written != static_cast<int>(count))
        log_to(log_info, tag, "Python23IO message to send was truncated. Sent %d/%d bytes", written,
               static_cast<int>(count));
    std::int32_t received = read_response(receive, sizeof receive, fresh_response_expected, false);
    response_length.store(received);

    if (received < receive[1] + 2) {
        if (verbose)
            log_to(log_info, tag, "Something is fishy, asking again...");
        const bool continuation = received >= 2;
        // Entered again for the second read alone; read_response leaves it.
        EnterCriticalSection(&exchange_lock);
        received += read_response(receive + received, sizeof receive - static_cast<std::size_t>(received),
                                  receive[1] - received, continuation);
        response_length.store(received);
        if (verbose)
            log_to(log_info, tag, "2nd attempt full response is %d/%d bytes ", static_cast<int>(received),
                   receive[1] + 2);
    }

    for (std::int32_t i = 0; i < received; ++i)
        response_buffer[i].store(receive[i], std::memory_order_relaxed);
    return true;
}
