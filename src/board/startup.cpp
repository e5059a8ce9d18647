#include "board/startup.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "board/packet.h"
#include "base/outside.h"
#include "base/log.h"

namespace {
constexpr std::size_t startup_packet_count = 21;
constexpr std::size_t startup_row_size = 45;

using StartupRow = std::array<std::uint8_t, startup_row_size>;

// One row: the packet's first bytes, then zero bytes up to the row's end.
template <typename... Bytes>
constexpr StartupRow packet_row(Bytes... bytes)
{
    static_assert(sizeof...(Bytes) <= startup_row_size);
    return StartupRow{static_cast<std::uint8_t>(bytes)...};
}

// Sent as they stand, sequence bytes included; rows 7 to 16 are 45-byte
// packets whose payload is zero behind its first byte or two.
constexpr std::array<StartupRow, startup_packet_count> startup_packets = {
    packet_row(0xAA, 0x02, 0x00, 0x01),       packet_row(0xAA, 0x02, 0x00, 0x2F),
    packet_row(0xAA, 0x03, 0x01, 0x27, 0x01), packet_row(0xAA, 0x02, 0x02, 0x31),
    packet_row(0xAA, 0x02, 0x03, 0x01),       packet_row(0xAA, 0x03, 0x04, 0x27, 0x00),
    packet_row(0xAA, 0x2B, 0x05, 0x25, 0x10), packet_row(0xAA, 0x2B, 0x06, 0x25, 0x10),
    packet_row(0xAA, 0x2B, 0x07, 0x25, 0x10), packet_row(0xAA, 0x2B, 0x08, 0x25, 0x10),
    packet_row(0xAA, 0x2B, 0x09, 0x25, 0x10), packet_row(0xAA, 0x2B, 0x0A, 0x25),
    packet_row(0xAA, 0x2B, 0x0B, 0x25),       packet_row(0xAA, 0x2B, 0x0C, 0x25),
    packet_row(0xAA, 0x2B, 0x0D, 0x25),       packet_row(0xAA, 0x2B, 0x0E, 0x25),
    packet_row(0xAA, 0x03, 0x0F, 0x05, 0x00), packet_row(0xAA, 0x03, 0x00, 0x2B, 0x01),
    packet_row(0xAA, 0x03, 0x01, 0x29, 0x05), packet_row(0xAA, 0x03, 0x02, 0x05, 0x30),
    packet_row(0xAA, 0x03, 0x03, 0x27, 0x00),
};

constexpr DWORD pause_after_packet_ms = 100;

// No packet behind its sync byte needs escaping, and each fits its row.
constexpr bool rows_are_plain()
{
    for (const StartupRow &row : startup_packets) {
        if (row[0] != packet_sync || std::size_t{row[1]} + 2 > startup_row_size)
            return false;
        for (std::size_t i = 1; i < std::size_t{row[1]} + 2; ++i) {
            if (needs_escape(row[i]))
                return false;
        }
    }
    return true;
}
static_assert(rows_are_plain());
} // namespace

void run_startup_sequence()
{
    for (std::size_t r = 0; r < startup_packets.size(); ++r) {
        log_to(log_info, log_tag, "Sending watchdog and initialize packets %d/%d", static_cast<int>(r + 1),
               static_cast<int>(startup_packets.size()));
        // send_command wants a writable packet; with the sequence kept it
        // changes nothing, but the table stays constant all the same.
        StartupRow packet = startup_packets[r];
        send_command(packet.data(), true, false);
        outside().pause(capture_format::pause::startup, pause_after_packet_ms);
    }

    // Whatever the board still has to say is read and dropped; only the count
    // is kept. Giving up here is the expected outcome.
    std::uint8_t receive[receive_area_size] = {};
    log_to(log_info, flush_log_tag, "Python23IO Flushing Read buffer. Expect it to give up");
    const std::int32_t drained =
        read_response(ExchangeHold::enter(), receive, sizeof receive, fresh_response_expected, false);
    response_length.store(drained);
}
