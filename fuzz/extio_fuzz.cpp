// Drives the EXTIO export with any sequence of lamp words and cabinet states
// and checks every frame the sender is handed, and that a frame goes out
// exactly when the word it carries changes.
//
// Input: records of 5 bytes: the EXTIO lamp word (4 bytes, little-endian),
// then flags: bit 0 lamps decided, bit 1 HD cabinet, bit 2 the HD override.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "base/locks.h"
#include "lamps/extio.h"
#include "lamps/lamp_state.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

int frames_sent = 0;
std::uint8_t last_frame[4] = {};

void record(const std::uint8_t *frame)
{
    ++frames_sent;
    std::memcpy(last_frame, frame, sizeof last_frame);
}

// What the lamp board checks: the lead bit on byte 0 alone, unused bits
// clear, and the checksum.
void check_frame(const std::uint8_t *frame)
{
    check((frame[0] & 0x87) == 0x80);
    check((frame[1] & 0x87) == 0x00);
    check((frame[2] & 0xBF) == 0x00);
    check(frame[3] == ((frame[0] + frame[1] + frame[2]) & 0x7F));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        create_locks();
        extio_sender.store(record);
        board_type.store(BoardType::P2IO); // no SD decision from bit 14
        return true;
    }();
    check(ready);

    for (; size >= 5; data += 5, size -= 5) {
        std::uint32_t word;
        std::memcpy(&word, data, sizeof word);
        lamps_detected.store((data[4] & 1) != 0);
        hd_cabinet.store((data[4] & 2) != 0);
        extio_override.store((data[4] & 4) != 0);

        const std::uint32_t before = last_extio_word.load();
        const int sent_before = frames_sent;
        set_lights_extio(word);
        const std::uint32_t stored = last_extio_word.load();
        check((frames_sent != sent_before) == (stored != before));
        if (frames_sent != sent_before) {
            check_frame(last_frame);
            const ExtioFrame frame = build_extio_frame(stored);
            check(std::memcmp(frame.bytes, last_frame, sizeof last_frame) == 0);
        }
        // Only an HD cabinet's override changes the word: bit 14 alone.
        if (lamps_detected.load() && hd_cabinet.load())
            check(stored == (extio_override.load() ? word | 0x4000u : word & ~0x4000u));
        else
            check(stored == word);
    }
    return 0;
}
