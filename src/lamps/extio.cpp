#include "lamps/extio.h"

#include "base/locks.h"
#include "lamps/handlers.h"

std::atomic<std::uint32_t> last_extio_word{0};

// Escape: the one read made without extio_lock, on purpose (extio.h).
std::uint32_t last_extio_word_unlocked() NO_THREAD_SAFETY_ANALYSIS { return last_extio_word.load(); }

namespace {
// The transports want extio_lock held (extio_transport.h); called through
// the pointer, they are not checked, so the hand-over says it for them.
void hand_to_sender(const ExtioFrame &frame) REQUIRES(extio_lock) { extio_sender.load()(frame.bytes); }
} // namespace

void send_extio_word(std::uint32_t word)
{
    const ExtioFrame frame = build_extio_frame(word);
    // The change test, the store and the send form one step under extio_lock,
    // so that concurrent callers cannot leave the board showing a word other
    // than the one stored.
    SectionGuard extio_guard(extio_lock);
    if (word == last_extio_word.load())
        return;
    last_extio_word.store(word);
    hand_to_sender(frame);
}
