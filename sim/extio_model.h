// The EXTIO lamp board as a model: bytes in from its line, one answer byte
// out per frame, a record of the latest frames and bytes (a long replay's
// lamp traffic is the capture's to hold) and the lamps the last good one lit.
// Portable; the P2IO pass-through feeds it, and so does the board on a
// pseudo-terminal (extio_board.h).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

// A frame on the line, 4 bytes:
//
//   byte 0   1 b30 b29 b28 b27 0 0 0     bit 7 marks the start of a frame
//   byte 1   0 b22 b21 b20 b19 0 0 0
//   byte 2   0 b14  0   0   0  0 0 0
//   byte 3   0 (byte 0 + byte 1 + byte 2) & 0x7F
//
// bN: bit N of the host's EXTIO lamp word.
using ExtioBytes = std::array<std::uint8_t, 4>;

struct ExtioFrame {
    ExtioBytes bytes;
    bool checksum_ok;
    std::chrono::steady_clock::time_point at;
    bool operator==(const ExtioFrame &other) const { return bytes == other.bytes && checksum_ok == other.checksum_ok; }
};

// The lamp word bits a frame lights (bits 14, 19 to 22 and 27 to 30).
std::uint32_t extio_lamp_bits(const ExtioBytes &bytes);
bool extio_checksum_ok(const ExtioBytes &bytes);

// The bit numbers set in a lamp word, lowest first: what a screen lists.
std::vector<int> lit_lamps(std::uint32_t lamp_bits);

class ExtioBoardModel {
public:
    // What the board answers after a frame whose checksum holds, and after
    // one whose checksum does not.
    static constexpr std::uint8_t ack = 0x01;
    static constexpr std::uint8_t nak = 0x15;

    // Takes bytes as they come off the line and returns the answers due, one
    // byte per completed frame. A byte with bit 7 set starts a frame and
    // drops an unfinished one; other bytes outside a frame are noise.
    std::vector<std::uint8_t> take(const std::uint8_t *bytes, std::size_t count);

    // The frames, the latest `kept_frames` of them, oldest first.
    static constexpr std::size_t kept_frames = 4096;
    std::vector<ExtioFrame> frames() const;
    std::optional<ExtioFrame> last_frame() const;
    // Every frame taken, those no longer kept included.
    std::size_t frame_count() const;
    // Lamp bits of the last frame whose checksum held; nullopt before one.
    std::optional<std::uint32_t> lamps() const;
    // The bytes taken, in order: the latest four frames' worth for each
    // frame kept.
    std::vector<std::uint8_t> received() const;
    // Bytes that belonged to no complete frame.
    std::size_t noise() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::uint8_t> received_;
    std::vector<std::uint8_t> partial_;
    std::deque<ExtioFrame> frames_;
    std::size_t frame_count_ = 0;
    std::optional<std::uint32_t> lamps_;
    std::size_t noise_ = 0;
};

} // namespace sim
