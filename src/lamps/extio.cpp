#include "lamps/extio.h"

#include "base/locks.h"
#include "lamps/handlers.h"

std::atomic<std::uint32_t> last_extio_word{0};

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
    extio_sender.load()(frame.bytes);
}
