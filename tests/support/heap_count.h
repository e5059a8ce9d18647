// The heap a test program holds, counted at every operator new and delete
// (the program links kivio_heap_count, which replaces them), so that a test
// can say how much more a reader held at its most. Not on Windows.
#pragma once

#include <cstddef>

namespace heap_count {

// The bytes held now.
std::size_t held();
// The most held since the last start_peak().
std::size_t peak();
void start_peak();

} // namespace heap_count
