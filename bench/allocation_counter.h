// Counts the heap allocations made on the calling thread: every malloc,
// calloc, realloc and aligned allocation, whoever makes it (operator new, the
// C library, libusb), so that a figure can report how many a call makes.
#pragma once

#include <cstdint>

std::uint64_t allocations_so_far();
