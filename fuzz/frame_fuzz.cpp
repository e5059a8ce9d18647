// Runs the input poll on whatever an interrupt endpoint might send and
// compares each poll with a model of the rules written out on their own
// below: how many reads it makes, when it gives the board up (and closes it),
// which frame completes, and which pad bits the frame sets.
//
// The poll's libusb calls are served here: the program's own usb_* functions
// stand in for libusb's, read by read from the input.
//
// Input: polls, each a control byte (bit 0: HD cabinet; bit 1: no board open,
// else the board is open for it) followed by the reads the poll asks for,
// each a length byte (0 to 17, larger lengths wrap) and that many bytes: 0 is
// an empty read, 17 a failed one. Past the end of the input every read is
// empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/locks.h"
#include "board/input_poll.h"
#include "board/usb_link.h"
#include "platform/libusb.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The reads of the input, in order.
class ReadFeed {
public:
    ReadFeed(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool at_end() const { return at_ == size_; }
    std::uint8_t next_byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::size_t position() const { return at_; }

    // One read: its result and bytes (at most 16).
    int next_read(std::uint8_t (&bytes)[16])
    {
        std::memset(bytes, 0, sizeof bytes);
        const unsigned length = next_byte() % 18u;
        if (length == 17)
            return -110;
        unsigned count = 0;
        while (count < length && at_ < size_)
            bytes[count++] = data_[at_++];
        return static_cast<int>(count);
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// --- libusb, as the poll sees it ---------------------------------------------

char board_handle_storage;
usb_dev_handle *const open_board_handle = reinterpret_cast<usb_dev_handle *>(&board_handle_storage);
ReadFeed *feed = nullptr;
int reads_served = 0;
std::vector<int> close_calls; // 1: set_altinterface(0), 2: reset, 3: close
} // namespace

extern "C" int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int)
{
    check(handle == open_board_handle && endpoint == 0x83 && size == 16);
    ++reads_served;
    std::uint8_t read[16];
    const int result = feed->next_read(read);
    if (result > 0)
        std::memcpy(bytes, read, static_cast<std::size_t>(result));
    return result;
}

extern "C" int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    check(handle == open_board_handle && alternate == 0);
    close_calls.push_back(1);
    return 0;
}

extern "C" int usb_reset(usb_dev_handle *handle)
{
    check(handle == open_board_handle);
    close_calls.push_back(2);
    return 0;
}

extern "C" int usb_close(usb_dev_handle *handle)
{
    check(handle == open_board_handle);
    close_calls.push_back(3);
    return 0;
}

namespace {

// --- The rules ----------------------------------------------------------------

// Pad-word bit, frame byte and bit, each active-low; the first four only
// while the cabinet is HD.
struct PadBit {
    int pad_bit;
    int frame_byte;
    int bit;
};
constexpr PadBit hd_only_bits[] = {{0, 3, 0}, {1, 3, 1}, {2, 3, 2}, {3, 3, 3}};
constexpr PadBit pad_bits[] = {
    {4, 3, 4},  {5, 3, 5},  {6, 3, 6},  {8, 2, 0},  {9, 2, 1},  {10, 2, 2}, {11, 2, 3}, {12, 2, 4}, {14, 2, 6},
    {15, 2, 7}, {16, 1, 0}, {17, 1, 1}, {18, 1, 2}, {19, 1, 3}, {20, 1, 4}, {22, 1, 6}, {23, 1, 7},
};

std::uint32_t pad_word(const std::uint8_t *frame, bool hd)
{
    std::uint32_t word = 0;
    auto add = [&](const PadBit &row) {
        if ((frame[row.frame_byte] & (1u << row.bit)) == 0)
            word |= 1u << row.pad_bit;
    };
    for (const PadBit &row : pad_bits)
        add(row);
    if (hd) {
        for (const PadBit &row : hd_only_bits)
            add(row);
    }
    return word;
}

// One poll: read until a frame is complete, either one read of 12 to 16
// bytes or three 4-byte packets filling slots 0, 1 and 2 (a packet led by
// 0x80 starts again at slot 0); other lengths are dropped. The third empty
// read in a row gives the board up. Reads that complete nothing go on until
// then: the poll's other end, three read time-outs' worth of time, never
// comes within an input, whose reads take no time.
struct PollResult {
    int reads = 0;
    bool gave_up = false;
    std::uint32_t word = 0;
};

class PollModel {
public:
    PollResult poll(ReadFeed &reads, bool hd, bool board_open)
    {
        PollResult result;
        std::uint8_t area[16] = {};
        bool filled[3] = {};
        int slot = 0;
        int misses = 0;
        for (;;) {
            std::uint8_t bytes[16];
            int n = 0;
            if (board_open) {
                n = reads.next_read(bytes);
                ++result.reads;
            }
            if (n <= 0) {
                if (++misses == 3) {
                    result.gave_up = true;
                    return result;
                }
                continue;
            }
            misses = 0;
            bool complete = false;
            if (n >= 12) {
                std::memcpy(area, bytes, static_cast<std::size_t>(n));
                complete = true;
            } else if (n == 4) {
                if (bytes[0] == 0x80) {
                    filled[0] = filled[1] = filled[2] = false;
                    slot = 0;
                }
                std::memcpy(area + 4 * slot, bytes, 4);
                filled[slot++] = true;
                complete = filled[0] && filled[1] && filled[2];
            }
            if (complete) {
                std::memcpy(last_frame_, area, sizeof last_frame_);
                result.word = pad_word(last_frame_, hd);
                return result;
            }
        }
    }

private:
    std::uint8_t last_frame_[12] = {};
};

// The poll keeps the last frame for the life of the process, and so does the
// model: each input starts from one frame both have taken (no input pressed),
// so that no input depends on the ones before it.
PollModel model;
constexpr std::uint8_t first_poll[] = {0x00, 12, 0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
} // namespace

namespace {
// One poll by the code and by the model, each on its own copy of the reads.
void compare_poll(ReadFeed &code_reads, ReadFeed &model_reads)
{
    const std::uint8_t control = code_reads.next_byte();
    model_reads.next_byte();
    const bool hd = (control & 1) != 0;
    const bool board_open = (control & 2) == 0;
    usb_handle.store(board_open ? open_board_handle : nullptr);
    feed = &code_reads;
    reads_served = 0;
    close_calls.clear();

    const std::uint32_t word = poll_inputs(hd);
    const PollResult expected = model.poll(model_reads, hd, board_open);

    check(reads_served == expected.reads);
    check(code_reads.position() == model_reads.position());
    check((usb_handle.load() == nullptr) == (expected.gave_up || !board_open));
    // The board is closed, in this order, only when the poll gives up an open
    // board; a poll without one closes nothing.
    check(close_calls == (expected.gave_up && board_open ? std::vector<int>{1, 2, 3} : std::vector<int>{}));
    // What a poll that gave up returns is never handed to the host.
    if (!expected.gave_up)
        check(word == expected.word);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (create_locks(), true);
    check(ready);

    ReadFeed first_code_reads(first_poll, sizeof first_poll);
    ReadFeed first_model_reads(first_poll, sizeof first_poll);
    compare_poll(first_code_reads, first_model_reads);

    ReadFeed code_reads(data, size);
    ReadFeed model_reads(data, size);
    do
        compare_poll(code_reads, model_reads);
    while (!code_reads.at_end());
    usb_handle.store(nullptr);
    return 0;
}
