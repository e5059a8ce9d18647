// Feeds the response reassembly whatever a board might send, read by read,
// and compares it after every read with a model of the rules written out on
// their own below: what is taken in and stored, what each read leads to
// (read again, pause first, done, or give up) and so how many reads a
// response takes, the count and the bytes left once unescaped. Then checks
// the escaping round trip on packets made of the same bytes.
//
// Input: capacity (1 byte, 0 to 128), expected (1 byte, signed: -1 to 127 as
// the exchange passes it, other values folded into that range),
// continuation (1 byte, low bit), then reads, each a length byte followed by
// that many bytes: 0 is an empty read, 65 to 255 a failed one (no bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/packet.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

using Next = ResponseReassembly::Next;

// The rules, from the reads' side:
// - an empty or failed read is a miss; the second miss of the call gives up;
// - until the sync byte 0xAA has come, bytes are skipped, and a read without
//   one asks for a pause before the next read;
// - behind the sync byte further 0xAA bytes are skipped; the next byte is the
//   length byte, which replaces the expected length (a continuation has both
//   already and skips nothing);
// - every other byte is taken in, and stored while the room lasts;
// - behind the length byte (in a continuation: from the first byte) a 0xAA
//   or 0xFF is an escape marker and the byte behind it is data, whatever it
//   is; markers do not count;
// - the response is done once the bytes taken in, markers not counted, reach
//   the expected length + 2;
// - a read with bytes of which none is taken in is no miss, but the 64th
//   such read gives up all the same.
class ReassemblyModel {
public:
    ReassemblyModel(std::size_t capacity, std::int32_t expected, bool continuation)
        : capacity_(capacity), expected_(expected), marker_scan_from_(continuation ? 0 : 2),
          synchronised_(continuation), length_seen_(continuation)
    {
    }

    Next add_read(const std::uint8_t *bytes, int count)
    {
        if (count <= 0) {
            if (++misses_ == 2)
                return Next::gave_up;
            return synchronised_ ? Next::read : Next::pause_and_read;
        }
        const std::size_t before = taken_.size();
        for (int i = 0; i < count; ++i) {
            const std::uint8_t byte = bytes[i];
            if (!synchronised_) {
                if (byte != 0xAA)
                    continue;
                synchronised_ = true;
            } else if (!length_seen_) {
                if (byte == 0xAA)
                    continue;
                length_seen_ = true;
                expected_ = byte;
            }
            taken_.push_back(byte);
        }
        if (taken_.size() == before && ++reads_taking_nothing_ == 64)
            return Next::gave_up;
        if (!synchronised_)
            return Next::pause_and_read;
        return counted(taken_.size()) >= expected_ + 2 ? Next::done : Next::read;
    }

    std::int32_t expected() const { return expected_; }
    bool complete() const { return length_seen_ && counted(taken_.size()) >= expected_ + 2; }
    std::int32_t received() const { return counted(std::min(taken_.size(), capacity_)); }

    // The stored bytes once unescaped: each marker removed, the bytes behind
    // it moved forward, the place freed at the end zeroed, and the byte now
    // in the marker's place complemented. Then the untouched room behind.
    std::vector<std::uint8_t> destination() const
    {
        std::vector<std::uint8_t> bytes(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(stored()));
        for (std::size_t i = marker_scan_from_; i < bytes.size(); ++i) {
            if (bytes[i] == 0xAA || bytes[i] == 0xFF) {
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(i));
                bytes.push_back(0x00);
                bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
            }
        }
        bytes.resize(capacity_, 0x00);
        return bytes;
    }

private:
    std::size_t stored() const { return std::min(taken_.size(), capacity_); }

    // The first `count` bytes taken in, markers not counted.
    std::int32_t counted(std::size_t count) const
    {
        std::int32_t total = 0;
        bool data_due = false;
        for (std::size_t i = 0; i < count; ++i) {
            const bool marker = i >= marker_scan_from_ && !data_due && (taken_[i] == 0xAA || taken_[i] == 0xFF);
            data_due = marker;
            total += marker ? 0 : 1;
        }
        return total;
    }

    std::size_t capacity_;
    std::int32_t expected_;
    std::size_t marker_scan_from_;
    bool synchronised_;
    bool length_seen_;
    int misses_ = 0;
    int reads_taking_nothing_ = 0;
    std::vector<std::uint8_t> taken_;
};

void fuzz_reassembly(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return;
    const std::size_t capacity = data[0] % (receive_area_size + 1);
    std::int32_t expected = static_cast<std::int8_t>(data[1]);
    if (expected < -1)
        expected = -expected - 2;
    const bool continuation = (data[2] & 1) != 0;
    data += 3;
    size -= 3;

    // Exactly capacity bytes, so that AddressSanitizer sees any write past them.
    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[capacity]);
    std::memset(destination.get(), 0, capacity);
    ResponseReassembly reassembly(destination.get(), capacity, expected, continuation);
    ReassemblyModel model(capacity, expected, continuation);

    while (size > 0) {
        const std::size_t length = data[0];
        ++data;
        --size;
        int count;
        std::uint8_t read[read_buffer_size] = {};
        if (length == 0 || length > read_buffer_size) {
            count = length == 0 ? 0 : -110;
        } else {
            const std::size_t taken = length < size ? length : size;
            std::memcpy(read, data, taken);
            data += taken;
            size -= taken;
            count = static_cast<int>(taken);
        }
        const Next next = reassembly.add_read(read, count);
        check(next == model.add_read(read, count));
        check(reassembly.received() == model.received());
        check(reassembly.expected() == model.expected());
        if (next == Next::done || next == Next::gave_up)
            break;
    }
    check(reassembly.complete() == model.complete());
    check(reassembly.finish() == model.received());
    const std::vector<std::uint8_t> expected_destination = model.destination();
    check(std::equal(expected_destination.begin(), expected_destination.end(), destination.get()));
}

void fuzz_round_trip(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return;
    // A packet: the sync byte, then the input as length, sequence, command and payload.
    std::uint8_t packet[2 + 256] = {packet_sync};
    const std::size_t length = data[0];
    if (size - 1 < length)
        return;
    packet[1] = static_cast<std::uint8_t>(length);
    std::memcpy(packet + 2, data + 1, length);

    std::uint8_t wire[transmit_buffer_size];
    const std::size_t count = escape_packet(packet, wire, sizeof wire);
    if (count == 0) {
        check(escaped_size(packet) > sizeof wire);
        return;
    }
    check(count == escaped_size(packet));
    for (std::size_t i = 1; i < count; ++i)
        check(wire[i] != packet_sync);

    // Unescaping from the length byte on gives the packet back.
    std::uint8_t unescaped[transmit_buffer_size];
    std::memcpy(unescaped, wire, count);
    unescape_in_place(unescaped, count, 1);
    check(std::memcmp(unescaped, packet, length + 2) == 0);

    // A response framed the same way comes back whole through the
    // reassembly, however the reads fall, when it fits the receive area.
    if (needs_escape(packet[1]) || count > receive_area_size)
        return;
    std::uint8_t area[receive_area_size] = {};
    ResponseReassembly reassembly(area, sizeof area, 3, false);
    std::size_t at = 0;
    std::size_t cut = 0;
    Next next = Next::read;
    while (at < count && next != Next::done) {
        // Read sizes from the payload bytes, 1 to 8.
        const std::size_t take = std::min<std::size_t>(1 + packet[2 + cut++ % (length ? length : 1)] % 8, count - at);
        next = reassembly.add_read(wire + at, static_cast<int>(take));
        at += take;
    }
    check(next == Next::done);
    check(reassembly.finish() == static_cast<std::int32_t>(length + 2));
    check(std::memcmp(area, packet, length + 2) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_reassembly(data, size);
    fuzz_round_trip(data, size);
    return 0;
}
