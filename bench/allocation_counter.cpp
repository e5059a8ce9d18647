#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread: the simulated board answers on umockdev's thread, and what it
// allocates is not the library's.
thread_local std::uint64_t allocations = 0;

void *allocate(std::size_t size)
{
    ++allocations;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

std::uint64_t allocations_so_far() { return allocations; }

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
