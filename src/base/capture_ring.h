// The capture's ring: fixed places that the calling threads fill with
// records and the writer thread empties, in order. A record takes its place
// with one compare-and-swap and publishes it with one store; a full ring
// drops the record and counts it on its interface. No lock, no allocation
// per record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/capture_format.h"

namespace capture::ring {

inline constexpr std::uint32_t slot_count = 4096; // a power of two: positions wrap with the 32-bit counter

// A place: a record and its time stamp, published by sequence.
struct alignas(64) Slot {
    std::uint64_t time;
    std::atomic<std::uint32_t> sequence;
    std::uint16_t interface;
    std::uint16_t length;
    std::uint8_t data[capture_format::record_capacity];
};
static_assert(sizeof(Slot) == 512);

struct Place {
    Slot *slot;
    std::uint32_t position;
};

// Makes the places, once; later captures reuse them. False without memory.
bool make();
// Empties the ring and its counts, and sets the clock's origins (µs: the
// monotonic clock's, and the system clock's since 1970).
void reset(std::int64_t steady_origin, std::int64_t system_origin);

// The monotonic clock, in µs from its own origin.
std::int64_t steady_us();
// A record's time stamp: the system clock at the start plus the monotonic
// clock's advance since.
std::uint64_t now_us();
// The calling thread's id as records carry it.
std::uint32_t thread_id();

// Takes the next place for a record on this interface and stamps its time,
// or counts the record dropped when the ring is full.
bool take(std::uint16_t on_interface, Place &place);
void publish(const Place &place, std::size_t length);

// The writer's side: the place at position once published, else null;
// release hands it back to the callers.
const Slot *published(std::uint32_t position);
void release(std::uint32_t position);

std::uint64_t dropped(std::uint16_t on_interface);
std::uint64_t dropped_total();

// Calls the exports' gate turned away: counted, not recorded one by one.
void count_turned_away();
std::uint64_t turned_away();

} // namespace capture::ring
