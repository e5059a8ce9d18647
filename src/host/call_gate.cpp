#include "host/call_gate.h"

#include "platform/win32.h"

CallGate export_gate;

namespace {
// Init and fini are rare and may wait for a call that is inside an exchange
// or a detection (seconds): a millisecond's nap between looks is enough.
constexpr DWORD drain_nap_ms = 1;
} // namespace

bool CallGate::close_and_drain()
{
    std::uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if ((state & busy_bit) != 0) {
            Sleep(drain_nap_ms);
            state = state_.load(std::memory_order_acquire);
            continue;
        }
        if (state_.compare_exchange_weak(state, (state | busy_bit) & ~open_bit, std::memory_order_acq_rel))
            break;
    }
    const bool was_open = (state & open_bit) != 0;
    // Calls that came after the close only back out; those before it finish.
    while (state_.load(std::memory_order_acquire) >= call_unit)
        Sleep(drain_nap_ms);
    return was_open;
}

void CallGate::reopen(bool open)
{
    const std::uint32_t open_state = open ? open_bit : 0;
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(state, (state & ~busy_bit) | open_state, std::memory_order_acq_rel)) {
    }
}
