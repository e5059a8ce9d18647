#include "lamps/extio.h"

#include "base/board_model.h"
#include "base/locks.h"
#include "base/log.h"
#include "lamps/lamp_state.h"
#include "lamps/lamp_writers.h"

std::atomic<std::uint32_t> last_extio_word{0};

namespace {
// Lit on its own only by SD cabinets; overridden on HD ones.
constexpr std::uint32_t extio_sd_bit = 1u << 14;
} // namespace

void set_lights_extio(std::uint32_t word)
{
    if (lamps_detected.load()) {
        if (hd_cabinet.load()) {
            bool force_on;
            {
                SectionGuard override_guard(override_lock);
                force_on = extio_override.load();
            }
            word = force_on ? (word | extio_sd_bit) : (word & ~extio_sd_bit);
        }
    } else if (board_type.load() != BoardType::P2IO && (word & extio_sd_bit) != 0) {
        // Only SD cabinets light EXTIO bit 14 on their own.
        lamp_writer.store(write_lamps_sd);
        lamps_detected.store(true);
        hd_cabinet.store(false);
        log_to(log_info, "zorvane", "detected sd lights");
    }

    const ExtioFrame frame = build_extio_frame(word);
    // The change test, the store and the send form one step under extio_lock,
    // so that concurrent callers cannot leave the board showing a word other
    // than the one stored.
    SectionGuard extio_guard(extio_lock);
    if (word == last_extio_word.load())
        return;
    last_extio_word.store(word);
    extio_sender.load()(frame.bytes);
}
