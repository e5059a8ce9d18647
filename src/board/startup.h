// The start-up sequence that brings a Dragon or Chimera board into service:
// a fixed table of packets, one every 100 ms, then a read that drains the
// board's bulk IN endpoint.
#pragma once

#include "base/locks.h"

// Sends every row with its own sequence byte, pausing 100 ms after each, then
// drains the bulk IN endpoint. The caller holds lamp_lock.
void run_startup_sequence() REQUIRES(lamp_lock);
