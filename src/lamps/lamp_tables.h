// Which board lamp bits each P3IO lamp bit lights, per writer.
#pragma once

#include <cstdint>

// The lamp byte is always_on OR the values of the word's set bits 0 to 7.
struct LampTable {
    std::uint8_t always_on;
    std::uint8_t by_bit[8];
};

// Dragon and Chimera: the byte L of command 0x24, active-high.
inline constexpr LampTable sd_lamps = {0x00, {0x05, 0x0A, 0x00, 0x00, 0x10, 0x20, 0x40, 0x80}};
inline constexpr LampTable hd_lamps = {0x00, {0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
inline constexpr LampTable hd_override_lamps = {0x00, {0x85, 0x2A, 0x40, 0x10, 0x00, 0x00, 0x00, 0x00}};

// P2IO: the second payload byte before it is inverted for the wire. Bits 2
// and 3 never reach the SD writer: such a word switches it to HD.
inline constexpr LampTable p2io_lamps = {0x0C, {0x01, 0x02, 0x00, 0x00, 0x10, 0x20, 0x40, 0x80}};
inline constexpr LampTable p2io_hd_lamps = {0x0C, {0x82, 0x21, 0x40, 0x10, 0x00, 0x00, 0x00, 0x00}};

constexpr std::uint8_t lamp_byte(const LampTable &table, std::uint32_t p3io_word)
{
    std::uint8_t byte = table.always_on;
    for (int bit = 0; bit < 8; ++bit) {
        if ((p3io_word >> bit) & 1u)
            byte = static_cast<std::uint8_t>(byte | table.by_bit[bit]);
    }
    return byte;
}
