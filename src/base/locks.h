// The five driver locks: critical sections that live from kiv_io_init to
// kiv_io_fini.
//
// Lock order, outer first:
//   pad_lock -> lamp_lock -> exchange_lock
//   pad_lock -> extio_lock (the EXTIO set-up of a reconnection)
//   extio_lock -> exchange_lock, or extio_lock -> the serial port's mutexes
//   override_lock is never held together with another lock,
//   but for the poll's lamp refresh: it only tries lamp_lock, exchange_lock
//   and, for the override writers, extio_lock and override_lock, waits for
//   none, and holding them lets the lamp writer's own entries nest
//   (refresh_lamps).
//
// What each lock guards and who must hold it on entry are annotations that
// clang's thread-safety analysis checks (platform/thread_safety.h): state
// under a lock is GUARDED_BY it, a function whose caller holds one REQUIRES it.
// The order above is not checked.
#pragma once

#include "base/outside.h"
#include "platform/thread_safety.h"
#include "platform/win32.h"

extern CRITICAL_SECTION lamp_lock;
extern CRITICAL_SECTION pad_lock;
extern CRITICAL_SECTION extio_lock;
extern CRITICAL_SECTION exchange_lock;
extern CRITICAL_SECTION override_lock;

// Create and delete all five, both in the order lamp, pad, extio, exchange,
// override; a second create before the delete leaves them as they are.
void create_locks();
void delete_locks();

// A driver lock entered, tried and left through the seam (base/outside.h).
// Escapes: the analysis does not follow the table's calls.
inline void enter_section(CRITICAL_SECTION &section) ACQUIRE(section) NO_THREAD_SAFETY_ANALYSIS
{
    outside().enter_section(&section);
}
inline bool try_enter_section(CRITICAL_SECTION &section) TRY_ACQUIRE(true, section) NO_THREAD_SAFETY_ANALYSIS
{
    return outside().try_enter_section(&section);
}
inline void leave_section(CRITICAL_SECTION &section) RELEASE(section) NO_THREAD_SAFETY_ANALYSIS
{
    outside().leave_section(&section);
}

// Holds one critical section for a scope.
class SCOPED_CAPABILITY SectionGuard {
public:
    explicit SectionGuard(CRITICAL_SECTION &section) ACQUIRE(section) : section_(section) { enter_section(section); }
    ~SectionGuard() RELEASE() { leave_section(section_); }
    SectionGuard(const SectionGuard &) = delete;
    SectionGuard &operator=(const SectionGuard &) = delete;

private:
    CRITICAL_SECTION &section_;
};
