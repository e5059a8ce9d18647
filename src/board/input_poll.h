// The input poll: input frames from the interrupt endpoint, and the pad word.
//
// An input frame is 12 bytes, read from interrupt endpoint 0x83 in one of
// two forms:
//
//   long:  one read of 12 to 16 bytes; bytes 12 to 15 are ignored
//          | 0 | 1 | 2 | 3 | 4 .. 11 | (12 .. 15) |
//
//   short: three 4-byte reads filling slots 0, 1, 2 = frame bytes 0-3, 4-7,
//          8-11; a read whose byte 0 is 0x80 starts again at slot 0
//          | 0x80 | 1 | 2 | 3 |   | 4 .. 7 |   | 8 .. 11 |
//
// Bytes 1 to 3 carry the inputs, active-low (a 0 bit is an active input);
// byte 0 and bytes 4 to 11 are never decoded. Pad-word bit of each frame bit:
//
//   frame bit     7    6    5    4    3    2    1    0
//   byte 1       23   22    -   20   19   18   17   16
//   byte 2       15   14    -   12   11   10    9    8
//   byte 3        -    6    5    4    3*   2*   1*   0*    * HD cabinets only
//
// Pad bits 7, 13, 21 and 24 to 31 are always 0.
#pragma once

#include <cstdint>

#include "base/locks.h"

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

// Reads until a frame is complete and returns its pad word, with the HD-only
// bits when hd_cabinet is set. After three empty reads in a row, or once
// three reads' time-outs (3 s) have gone by without a frame, it closes the
// board; the caller sees usb_handle null. The caller holds pad_lock.
std::uint32_t poll_inputs(bool hd_cabinet) REQUIRES(pad_lock);
