// The EXTIO lamp word: its 4-byte frame, the change test and the hand-over to
// extio_sender.
#pragma once

#include <atomic>
#include <cstdint>

struct ExtioFrame {
    std::uint8_t bytes[4];
};

// Bits 30 to 27 in byte 0 (behind the set bit 7), 22 to 19 in byte 1, 14 in
// byte 2, and a 7-bit sum of the three in byte 3.
constexpr ExtioFrame build_extio_frame(std::uint32_t word)
{
    const auto b0 = static_cast<std::uint8_t>(0x80 | ((word >> 24) & 0x78));
    const auto b1 = static_cast<std::uint8_t>((word >> 16) & 0x78);
    const auto b2 = static_cast<std::uint8_t>((word >> 8) & 0x40);
    const auto b3 = static_cast<std::uint8_t>((b0 + b1 + b2) & 0x7F);
    return {{b0, b1, b2, b3}};
}

inline constexpr std::uint32_t extio_sd_bit = 1u << 14;

// The last word handed to extio_sender, after the bit-14 override. Written
// under extio_lock; read without a lock by the override writers.
extern std::atomic<std::uint32_t> last_extio_word;

// The body of kiv_io_set_lights_extio.
void set_lights_extio(std::uint32_t word);
