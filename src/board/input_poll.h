// The input poll: input frames from the interrupt endpoint, and the pad word.
#pragma once

#include <cstdint>

// Assembles one input frame from the reads of one poll: either a single read
// of 12 to 16 bytes, or three 4-byte packets, realigned on a 0x80 packet.
class FrameAssembler {
public:
    // Takes one non-empty read; true once a frame is complete.
    bool add_read(const std::uint8_t *bytes, int count);
    const std::uint8_t *frame() const { return frame_; }

private:
    std::uint8_t frame_[16] = {};
    std::uint8_t slot_filled_[3] = {};
    int slot_ = 0;
};

// Maps the active-low input bits of frame bytes 1 to 3 to the pad word.
std::uint32_t decode_pad_word(const std::uint8_t *frame, bool hd);

// Reads until a frame is complete and returns its pad word. After three
// empty reads in a row it closes the board; the caller sees usb_handle null.
// The caller holds pad_lock.
std::uint32_t poll_inputs();
