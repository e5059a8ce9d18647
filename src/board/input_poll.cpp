#include "board/input_poll.h"

#include <cstring>

#include "base/outside.h"
#include "board/read_deadline.h"
#include "board/usb_link.h"

namespace {
constexpr int interrupt_endpoint = 0x83;
constexpr int read_timeout_ms = 1000;
constexpr int empty_reads_to_give_up = 3;

// The last whole frame, kept between polls; only the poll touches it.
std::uint8_t last_input_frame[12] GUARDED_BY(pad_lock) = {};
} // namespace

bool FrameAssembler::add_read(const std::uint8_t *bytes, int count)
{
    if (count >= 12) {
        std::memcpy(frame_, bytes, count > 16 ? 16 : count);
        return true;
    }
    if (count == 4) {
        if (bytes[0] == 0x80) {
            std::memset(slot_filled_, 0, sizeof slot_filled_);
            slot_ = 0;
        }
        std::memcpy(frame_ + 4 * slot_, bytes, 4);
        slot_filled_[slot_] = 1;
        ++slot_;
    }
    return slot_filled_[0] && slot_filled_[1] && slot_filled_[2];
}

std::uint32_t decode_pad_word(const std::uint8_t *frame, bool hd)
{
    // The map of input_poll.h: each byte inverted and masked to its inputs.
    const std::uint32_t byte1 = static_cast<std::uint8_t>(~frame[1]) & 0xDFu;
    const std::uint32_t byte2 = static_cast<std::uint8_t>(~frame[2]) & 0xDFu;
    const std::uint32_t byte3 = static_cast<std::uint8_t>(~frame[3]) & (hd ? 0x7Fu : 0x70u);
    return byte1 << 16 | byte2 << 8 | byte3;
}

std::uint32_t poll_inputs(bool hd_cabinet)
{
    std::uint8_t read_buffer[16];
    FrameAssembler assembler;
    int misses = 0;
    // A board that keeps answering without completing a frame (reads of the
    // wrong length, a byte now and then between time-outs) is given up like
    // a silent one, once the time of three missed reads has gone by.
    const ReadDeadline deadline(empty_reads_to_give_up, read_timeout_ms);

    for (;;) {
        std::memset(read_buffer, 0, sizeof read_buffer);
        usb_dev_handle *handle = usb_handle.load();
        const int n = handle == nullptr ? 0
                                        : outside().usb_interrupt_read(handle, interrupt_endpoint,
                                                                       reinterpret_cast<char *>(read_buffer),
                                                                       sizeof read_buffer, deadline.next_timeout_ms());
        if (n <= 0) {
            ++misses;
        } else {
            misses = 0;
            if (assembler.add_read(read_buffer, n))
                break;
        }
        if (misses == empty_reads_to_give_up || deadline.passed()) {
            close_board();
            return 0;
        }
    }

    std::memcpy(last_input_frame, assembler.frame(), sizeof last_input_frame);
    return decode_pad_word(last_input_frame, hd_cabinet);
}
