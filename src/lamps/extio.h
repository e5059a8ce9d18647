// The EXTIO lamp word: its 4-byte frame, the change test and the hand-over to
// extio_sender. What the cabinet makes of bit 14 is the lamp writers' part
// (set_lights_extio).
//
// The frame, in the order it is sent (wN = bit N of the EXTIO lamp word):
//
//   bit       7     6     5     4     3     2  1  0
//   byte 0    1    w30   w29   w28   w27    0  0  0
//   byte 1    0    w22   w21   w20   w19    0  0  0
//   byte 2    0    w14    0     0     0     0  0  0
//   byte 3    0    (byte 0 + byte 1 + byte 2) mod 256, low 7 bits
//
// Only byte 0 has bit 7 set, so the lamp board finds the start of a frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/locks.h"

struct ExtioFrame {
    std::uint8_t bytes[4];
};

constexpr ExtioFrame build_extio_frame(std::uint32_t word)
{
    const auto b0 = static_cast<std::uint8_t>(0x80 | ((word >> 24) & 0x78));
    const auto b1 = static_cast<std::uint8_t>((word >> 16) & 0x78);
    const auto b2 = static_cast<std::uint8_t>((word >> 8) & 0x40);
    const auto b3 = static_cast<std::uint8_t>((b0 + b1 + b2) & 0x7F);
    return {{b0, b1, b2, b3}};
}

// The last word handed to extio_sender, after the bit-14 override: the change
// test reads it and the send stores it under extio_lock. The override writers
// also read it without the lock (last_extio_word_unlocked).
extern std::atomic<std::uint32_t> last_extio_word GUARDED_BY(extio_lock);

// The stored word as it stands, read whole without extio_lock, for the HD
// override writers to hand back with a new bit 14. The lock would be left
// again before the word is used, so it would buy nothing: send_extio_word
// tests the word against the one stored by then, under the lock.
std::uint32_t last_extio_word_unlocked();

// Hands the word's frame to extio_sender when it differs from the last one.
void send_extio_word(std::uint32_t word);
