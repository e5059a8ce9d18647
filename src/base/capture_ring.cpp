#include "base/capture_ring.h"

#include <chrono>
#include <new>

#ifdef _WIN32
#  include "platform/win32.h"
#else
#  include <unistd.h>
#endif

namespace capture::ring {

namespace {
// In static storage with nothing to destroy: a host that exits without
// kiv_io_fini leaves the writer running into exit, and none of this goes
// away under it.
struct Ring {
    Slot *slots = nullptr;
    std::atomic<std::uint32_t> head{0};
    std::atomic<std::uint64_t> dropped[capture_format::interface_count] = {};
    std::atomic<std::uint64_t> turned_away{0};
    std::int64_t steady_origin = 0;
    std::int64_t system_origin = 0;
};
constinit Ring ring;
} // namespace

bool make()
{
    if (ring.slots == nullptr)
        ring.slots = new (std::nothrow) Slot[slot_count];
    return ring.slots != nullptr;
}

void reset(std::int64_t steady_origin, std::int64_t system_origin)
{
    for (std::uint32_t i = 0; i < slot_count; ++i)
        ring.slots[i].sequence.store(i, std::memory_order_relaxed);
    ring.head.store(0, std::memory_order_relaxed);
    for (auto &count : ring.dropped)
        count.store(0, std::memory_order_relaxed);
    ring.turned_away.store(0, std::memory_order_relaxed);
    ring.steady_origin = steady_origin;
    ring.system_origin = system_origin;
}

std::int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t now_us() { return static_cast<std::uint64_t>(ring.system_origin + (steady_us() - ring.steady_origin)); }

std::uint32_t thread_id()
{
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
    return id;
#endif
}

// One compare-and-swap, retried only when another thread took the same
// place first.
bool take(std::uint16_t on_interface, Place &place)
{
    std::uint32_t position = ring.head.load(std::memory_order_relaxed);
    for (;;) {
        Slot &slot = ring.slots[position % slot_count];
        const std::uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto lead = static_cast<std::int32_t>(sequence - position);
        if (lead == 0) {
            if (ring.head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                slot.time = now_us();
                slot.interface = on_interface;
                place = {&slot, position};
                return true;
            }
        } else if (lead < 0) {
            ring.dropped[on_interface].fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            position = ring.head.load(std::memory_order_relaxed);
        }
    }
}

void publish(const Place &place, std::size_t length)
{
    place.slot->length = static_cast<std::uint16_t>(length);
    place.slot->sequence.store(place.position + 1, std::memory_order_release);
}

const Slot *published(std::uint32_t position)
{
    const Slot &slot = ring.slots[position % slot_count];
    return slot.sequence.load(std::memory_order_acquire) == position + 1 ? &slot : nullptr;
}

void release(std::uint32_t position)
{
    ring.slots[position % slot_count].sequence.store(position + slot_count, std::memory_order_release);
}

std::uint64_t dropped(std::uint16_t on_interface) { return ring.dropped[on_interface].load(std::memory_order_relaxed); }

void count_turned_away() { ring.turned_away.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t turned_away() { return ring.turned_away.load(std::memory_order_relaxed); }

std::uint64_t dropped_total()
{
    std::uint64_t total = 0;
    for (const auto &count : ring.dropped)
        total += count.load(std::memory_order_relaxed);
    return total;
}

} // namespace capture::ring
