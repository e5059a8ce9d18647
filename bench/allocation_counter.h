// Counts the C++ heap allocations made on the calling thread, so that a
// benchmark can report how many a call makes.
#pragma once

#include <cstdint>

std::uint64_t allocations_so_far();
