// What the lamp writers have learnt about the cabinet, shared with the input
// poll and the EXTIO export.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/locks.h"

// Read and written whole without a lock, by the writers, the poll and the
// EXTIO export alike.
extern std::atomic<bool> lamps_detected;
extern std::atomic<bool> hd_cabinet;

// The override the HD writers decide for EXTIO bit 14: stored by them and
// read by the EXTIO export under override_lock. Detection alone sets it
// without the lock (reset_extio_override).
extern std::atomic<bool> extio_override GUARDED_BY(override_lock);

// The last P3IO word a writer handled: stored by each writer and read by the
// poll's refresh, both under lamp_lock.
extern std::atomic<std::uint32_t> last_p3io_word GUARDED_BY(lamp_lock);

// Sets extio_override at the start of a detection, without override_lock: a
// detection may run under pad_lock, and override_lock is never held with
// another lock. The store is whole, so a writer's stored value is replaced,
// never torn.
void reset_extio_override();
