#include "allocation_counter.h"

#include <cstddef>

// The C library's own allocator under its internal names: the counting entry
// points below stand in front of it for the whole program, shared libraries
// included. operator new ends in malloc, so it is counted too.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace {
// Per thread: the simulated board answers on umockdev's thread, and what it
// allocates is not the caller's. Initial-exec TLS needs no allocation itself.
thread_local std::uint64_t allocations __attribute__((tls_model("initial-exec"))) = 0;
} // namespace

std::uint64_t allocations_so_far() { return allocations; }

extern "C" {
__attribute__((visibility("default"))) void *malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void *realloc(void *p, std::size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void *p) { __libc_free(p); }

__attribute__((visibility("default"))) void *memalign(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    ++allocations;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}
