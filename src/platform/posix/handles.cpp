/*
 * Maps HANDLE values to reference-counted objects for the whole process and keeps an error code
 * for each thread. A handle is its object's address, used here only as a key: registering puts a
 * reference into the table, a lookup hands out another, and CloseHandle takes the table's own
 * away. One mutex guards the table; the error code is thread-local and needs no lock.
 */
#include "handles.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

namespace kivio_posix {

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

struct HandleTable {
    std::mutex lock;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
};

// Never destroyed: objects built during static construction (the library's
// serial port) are closed during static destruction, in no set order.
HandleTable &table()
{
    static HandleTable *const instance = new HandleTable;
    return *instance;
}

} // namespace

KernelObject::~KernelObject() = default;

HANDLE register_object(std::shared_ptr<KernelObject> object)
{
    HandleTable &t = table();
    // Read before the move below empties object. The address is unique while the table holds its
    // reference, but may come back for a new object after a close.
    HANDLE handle = object.get();
    try {
        std::lock_guard<std::mutex> guard(t.lock);
        t.objects.emplace(handle, std::move(object));
    } catch (const std::bad_alloc &) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<KernelObject> find_any_object(HANDLE handle)
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.objects.find(handle);
    if (found == t.objects.end()) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Copied while the lock is still held, so a CloseHandle on another thread cannot drop the last
    // reference in between.
    return found->second;
}

void set_last_error(DWORD code) { last_error = code; }

DWORD win32_error(int errno_value)
{
    switch (errno_value) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EISDIR:
    // On Linux this is the same value as EAGAIN, so a separate case for that name would not
    // compile.
    case EWOULDBLOCK:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOTTY:
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL fail_errno()
{
    set_last_error(win32_error(errno));
    return FALSE;
}

} // namespace kivio_posix

using namespace kivio_posix;

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<KernelObject> object;
    {
        HandleTable &t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.objects.find(handle);
        if (found == t.objects.end()) {
            set_last_error(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moved out first, so that erase destroys an empty pointer and no object's destructor runs
        // under the lock.
        object = std::move(found->second);
        t.objects.erase(found);
    }
    // The object goes (and closes its descriptor) here, outside the table's
    // lock, or later when the last call using it returns.
    return TRUE;
}

DWORD GetLastError() { return last_error; }
