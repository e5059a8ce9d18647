// Feeds the response reassembly whatever a board might send, read by read,
// and checks the escaping round trip on packets made of the same bytes.
//
// Input: capacity (1 byte, 0 to 128), expected (1 byte, signed),
// continuation (1 byte, low bit), then reads, each a length byte followed by
// that many bytes: 0 is an empty read, 65 to 255 a failed one (no bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/packet.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void fuzz_reassembly(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return;
    const std::size_t capacity = data[0] % (receive_area_size + 1);
    const std::int32_t expected = static_cast<std::int8_t>(data[1]);
    const bool continuation = (data[2] & 1) != 0;
    data += 3;
    size -= 3;

    // Exactly capacity bytes, so that AddressSanitizer sees any write past them.
    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[capacity]);
    std::memset(destination.get(), 0, capacity);
    ResponseReassembly reassembly(destination.get(), capacity, expected, continuation);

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
        const ResponseReassembly::Next next = reassembly.add_read(read, count);
        check(reassembly.received() >= 0 && static_cast<std::size_t>(reassembly.received()) <= capacity);
        if (next == ResponseReassembly::Next::done || next == ResponseReassembly::Next::gave_up)
            break;
    }
    const std::int32_t received = reassembly.finish();
    check(received >= 0 && static_cast<std::size_t>(received) <= capacity);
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
    ResponseReassembly::Next next = ResponseReassembly::Next::read;
    while (at < count && next != ResponseReassembly::Next::done) {
        // Read sizes from the payload bytes, 1 to 8.
        const std::size_t take = std::min<std::size_t>(1 + packet[2 + cut++ % (length ? length : 1)] % 8, count - at);
        next = reassembly.add_read(wire + at, static_cast<int>(take));
        at += take;
    }
    check(next == ResponseReassembly::Next::done);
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
