// The start-up sequence that brings a Dragon or Chimera board into service:
// a fixed table of packets, one every 100 ms, then a read that drains the
// board's bulk IN endpoint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t startup_packet_count = 21;
inline constexpr std::size_t startup_row_size = 45;

using StartupRow = std::array<std::uint8_t, startup_row_size>;

namespace startup_detail {
// One row: the packet's first bytes, then zero bytes up to the row's end.
template <typename... Bytes> constexpr StartupRow row(Bytes... bytes)
{
    static_assert(sizeof...(Bytes) <= startup_row_size);
    return StartupRow{static_cast<std::uint8_t>(bytes)...};
}
} // namespace startup_detail

// Sent as they stand, sequence bytes included; rows 7 to 16 are 45-byte
// packets whose payload is zero behind its first byte or two.
inline constexpr std::array<StartupRow, startup_packet_count> startup_packets = {
    startup_detail::row(0xAA, 0x02, 0x00, 0x01),
    startup_detail::row(0xAA, 0x02, 0x00, 0x2F),
    startup_detail::row(0xAA, 0x03, 0x01, 0x27, 0x01),
    startup_detail::row(0xAA, 0x02, 0x02, 0x31),
    startup_detail::row(0xAA, 0x02, 0x03, 0x01),
    startup_detail::row(0xAA, 0x03, 0x04, 0x27, 0x00),
    startup_detail::row(0xAA, 0x2B, 0x05, 0x25, 0x10),
    startup_detail::row(0xAA, 0x2B, 0x06, 0x25, 0x10),
    startup_detail::row(0xAA, 0x2B, 0x07, 0x25, 0x10),
    startup_detail::row(0xAA, 0x2B, 0x08, 0x25, 0x10),
    startup_detail::row(0xAA, 0x2B, 0x09, 0x25, 0x10),
    startup_detail::row(0xAA, 0x2B, 0x0A, 0x25),
    startup_detail::row(0xAA, 0x2B, 0x0B, 0x25),
    startup_detail::row(0xAA, 0x2B, 0x0C, 0x25),
    startup_detail::row(0xAA, 0x2B, 0x0D, 0x25),
    startup_detail::row(0xAA, 0x2B, 0x0E, 0x25),
    startup_detail::row(0xAA, 0x03, 0x0F, 0x05, 0x00),
    startup_detail::row(0xAA, 0x03, 0x00, 0x2B, 0x01),
    startup_detail::row(0xAA, 0x03, 0x01, 0x29, 0x05),
    startup_detail::row(0xAA, 0x03, 0x02, 0x05, 0x30),
    startup_detail::row(0xAA, 0x03, 0x03, 0x27, 0x00),
};

// Sends every row with its own sequence byte, pausing 100 ms after each, then
// drains the bulk IN endpoint. The caller holds lamp_lock.
void run_startup_sequence();
