// Lock rules in a form clang's thread-safety analysis (-Wthread-safety)
// checks: which lock guards which state, which function wants which lock
// held, which acquires or releases one. Other compilers see nothing.
//
// The analysis runs on the POSIX build, where the critical sections are our
// own type and can be marked as a capability (posix/win32_base.h); the
// Windows build compiles the same annotations away.
#pragma once

#if defined(__clang__)
#  define KIVIO_THREAD_ATTRIBUTE(...) __attribute__((__VA_ARGS__))
#else
#  define KIVIO_THREAD_ATTRIBUTE(...)
#endif

// A type whose objects are locks; the name appears in the warnings.
#define CAPABILITY(name) KIVIO_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime (guards).
#define SCOPED_CAPABILITY KIVIO_THREAD_ATTRIBUTE(scoped_lockable)

// State read or written only while the lock is held.
#define GUARDED_BY(lock) KIVIO_THREAD_ATTRIBUTE(guarded_by(lock))

// The caller holds the locks, on entry and still on return.
#define REQUIRES(...) KIVIO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// Held on return, not on entry; on a guard's constructor, held by the guard.
#define ACQUIRE(...) KIVIO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// Held on entry, not on return; with no argument on a guard's destructor,
// whatever the guard holds.
#define RELEASE(...) KIVIO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// Held on return exactly when the function returns the given value.
#define TRY_ACQUIRE(...) KIVIO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// The escape: the function's body is not analysed (its annotations still
// hold for its callers). Each use says why the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS KIVIO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
