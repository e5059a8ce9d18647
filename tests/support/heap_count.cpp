#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
std::atomic<std::size_t> heap_held{0};
std::atomic<std::size_t> heap_peak{0};
constexpr std::size_t heap_header = 16; // keeps the block's alignment

void *counted_new(std::size_t size)
{
    auto *block = static_cast<unsigned char *>(std::malloc(size + heap_header));
    if (block == nullptr)
        throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    const std::size_t held = heap_held.fetch_add(size) + size;
    std::size_t peak = heap_peak.load();
    while (held > peak && !heap_peak.compare_exchange_weak(peak, held)) {
    }
    return block + heap_header;
}

void counted_delete(void *p) noexcept
{
    if (p == nullptr)
        return;
    auto *block = static_cast<unsigned char *>(p) - heap_header;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    heap_held.fetch_sub(size);
    std::free(block);
}
} // namespace

namespace heap_count {
std::size_t held() { return heap_held.load(); }
std::size_t peak() { return heap_peak.load(); }
void start_peak() { heap_peak.store(heap_held.load()); }
} // namespace heap_count

__attribute__((visibility("default"))) void *operator new(std::size_t size) { return counted_new(size); }
__attribute__((visibility("default"))) void *operator new[](std::size_t size) { return counted_new(size); }
__attribute__((visibility("default"))) void operator delete(void *p) noexcept { counted_delete(p); }
__attribute__((visibility("default"))) void operator delete[](void *p) noexcept { counted_delete(p); }
__attribute__((visibility("default"))) void operator delete(void *p, std::size_t) noexcept { counted_delete(p); }
__attribute__((visibility("default"))) void operator delete[](void *p, std::size_t) noexcept { counted_delete(p); }
// The standard library's temporary buffers come from the nothrow forms.
__attribute__((visibility("default"))) void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return counted_new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
__attribute__((visibility("default"))) void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return operator new(size, std::nothrow);
}
__attribute__((visibility("default"))) void operator delete(void *p, const std::nothrow_t &) noexcept { counted_delete(p); }
__attribute__((visibility("default"))) void operator delete[](void *p, const std::nothrow_t &) noexcept { counted_delete(p); }
