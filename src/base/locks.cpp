#include "base/locks.h"

#include <atomic>

CRITICAL_SECTION lamp_lock;
CRITICAL_SECTION pad_lock;
CRITICAL_SECTION extio_lock;
CRITICAL_SECTION exchange_lock;
CRITICAL_SECTION override_lock;

namespace {
CRITICAL_SECTION *const locks_in_order[] = {&lamp_lock, &pad_lock, &extio_lock, &exchange_lock, &override_lock};

// A second kiv_io_init before kiv_io_fini must not create them again under
// threads that may hold them.
std::atomic<bool> locks_exist{false};
} // namespace

void create_locks()
{
    if (locks_exist.exchange(true))
        return;
    for (CRITICAL_SECTION *lock : locks_in_order)
        InitializeCriticalSection(lock);
}

void delete_locks()
{
    if (!locks_exist.exchange(false))
        return;
    for (CRITICAL_SECTION *lock : locks_in_order)
        DeleteCriticalSection(lock);
}
