/*
 * Defines the module's critical sections; one table drives both set-up and deletion, so the two
 * cover the same locks.
 */
#include "host/locks.h"

CRITICAL_SECTION lamp_lock;
CRITICAL_SECTION pad_lock;
CRITICAL_SECTION extio_lock;
CRITICAL_SECTION exchange_lock;
CRITICAL_SECTION override_lock;

namespace {
// Creation order only; nesting takes pad_lock before lamp_lock.
CRITICAL_SECTION *const locks_in_order[] = {&lamp_lock, &pad_lock, &extio_lock, &exchange_lock, &override_lock};
} // namespace

void create_locks()
{
    for (CRITICAL_SECTION *lock : locks_in_order)
        InitializeCriticalSection(lock);
}

void delete_locks()
{
    for (CRITICAL_SECTION *lock : locks_in_order)
        DeleteCriticalSection(lock);
}
