#include "host/call_gate.h"

#include "base/outside.h"
#include "platform/win32.h"

CallGate export_gate;

namespace {
// Init and fini are rare and may wait for a call that is inside an exchange
// or a detection (seconds), and a lamp call waits out an init (the start-up
// sequence: seconds): a millisecond's nap between looks is enough.
constexpr DWORD drain_nap_ms = 1;

// Set on the thread of the init at work: a lamp export it makes itself (from
// a log sink) cannot wait for that init, and backs out as before.
thread_local bool initialising_here = false;
} // namespace

bool CallGate::close_and_drain(Work work)
{
    const std::uint32_t closing = busy_bit | (work == Work::init ? init_bit : 0);
    std::uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if ((state & busy_bit) != 0) {
            outside().nap(drain_nap_ms);
            state = state_.load(std::memory_order_acquire);
            continue;
        }
        if (state_.compare_exchange_weak(state, (state | closing) & ~open_bit, std::memory_order_acq_rel))
            break;
    }
    initialising_here = work == Work::init;
    const bool was_open = (state & open_bit) != 0;
    // Calls that came after the close only back out, or step out to wait for
    // the init; those before it finish.
    while (state_.load(std::memory_order_acquire) >= call_unit)
        outside().nap(drain_nap_ms);
    return was_open;
}

void CallGate::reopen(bool open)
{
    const std::uint32_t open_state = open ? open_bit : 0;
    initialising_here = false;
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(state, (state & ~(busy_bit | init_bit)) | open_state,
                                         std::memory_order_acq_rel)) {
    }
}

std::uint32_t CallGate::enter_after_init()
{
    std::uint32_t state = init_bit;
    while ((state & (open_bit | init_bit)) == init_bit && !initialising_here) {
        // Out of the count while it waits, or the init's drain would wait
        // for it in turn.
        state_.fetch_sub(call_unit, std::memory_order_relaxed);
        do {
            outside().nap(drain_nap_ms);
            state = state_.load(std::memory_order_relaxed);
        } while ((state & init_bit) != 0);
        // A fini may have begun in between: the call then finds it closed.
        state = state_.fetch_add(call_unit, std::memory_order_acquire);
    }
    return state;
}
