// Win32 mutexes over pthread mutexes that are recursive (the holder may claim
// again), owner-checked (only the holder may release) and robust (a holder
// that ends without releasing leaves the mutex abandoned, not locked forever).
#include "handles.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace kivio_posix {

namespace {

class Mutex : public KernelObject {
public:
    Mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        error = pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Mutex() override
    {
        if (error == 0) {
            pthread_mutex_destroy(&mutex);
        }
    }

    // The holder's thread id (0: none) and its claim count, so that a release
    // by another thread is refused here without an unlock attempt.
    void claimed()
    {
        if (owner.load(std::memory_order_relaxed) == gettid()) {
            ++depth;
        } else {
            owner.store(gettid(), std::memory_order_relaxed);
            depth = 1;
        }
    }
    // The last holder ended: whatever it left counts no more.
    void taken_over()
    {
        owner.store(gettid(), std::memory_order_relaxed);
        depth = 1;
    }
    bool held_by_caller() const { return owner.load(std::memory_order_relaxed) == gettid(); }
    void releasing()
    {
        if (--depth == 0) {
            owner.store(0, std::memory_order_relaxed);
        }
    }

    pthread_mutex_t mutex;
    int error;

private:
    std::atomic<pid_t> owner{0};
    unsigned depth = 0; // touched only by the holder
};

} // namespace

} // namespace kivio_posix

using namespace kivio_posix;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name)
{
    if (name != nullptr) {
        // Named mutexes would be shared between processes; none is needed.
        set_last_error(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::shared_ptr<Mutex> mutex;
    try {
        mutex = std::make_shared<Mutex>();
    } catch (const std::bad_alloc &) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (mutex->error != 0) {
        set_last_error(win32_error(mutex->error));
        return nullptr;
    }
    if (initialOwner) {
        pthread_mutex_lock(&mutex->mutex);
        mutex->claimed();
    }
    return register_object(std::move(mutex));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto mutex = find_object<Mutex>(handle);
    if (!mutex) {
        return WAIT_FAILED;
    }
    if (milliseconds != INFINITE) {
        // Only waits without limit are served.
        set_last_error(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    const int result = pthread_mutex_lock(&mutex->mutex);
    if (result == 0) {
        mutex->claimed();
        return WAIT_OBJECT_0;
    }
    if (result == EOWNERDEAD) {
        // The caller now holds it; made whole again, it serves normally once
        // released, as an abandoned Win32 mutex does.
        pthread_mutex_consistent(&mutex->mutex);
        mutex->taken_over();
        return WAIT_ABANDONED;
    }
    set_last_error(win32_error(result));
    return WAIT_FAILED;
}

BOOL ReleaseMutex(HANDLE handle)
{
    auto mutex = find_object<Mutex>(handle);
    if (!mutex) {
        return FALSE;
    }
    if (!mutex->held_by_caller()) {
        set_last_error(ERROR_NOT_OWNER);
        return FALSE;
    }
    mutex->releasing();
    const int result = pthread_mutex_unlock(&mutex->mutex);
    if (result != 0) {
        set_last_error(result == EPERM ? ERROR_NOT_OWNER : win32_error(result));
        return FALSE;
    }
    return TRUE;
}
