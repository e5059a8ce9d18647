// Inside the POSIX layer: the kernel objects behind HANDLE values and the
// calling thread's last error.
#pragma once

#include "../win32.h"

#include <memory>

namespace kivio_posix {

void set_last_error(DWORD code);

// What a HANDLE refers to. The object lives while a handle names it or a
// call is still using it, so closing a handle never pulls an object out
// from under a call in progress on another thread.
class KernelObject {
public:
    virtual ~KernelObject();
};

// Registers an object and returns its new handle, or null when the table
// cannot grow.
HANDLE register_object(std::shared_ptr<KernelObject> object);

// The object of a handle if it is open and of type T; otherwise null, with
// ERROR_INVALID_HANDLE as the last error.
template <class T>
std::shared_ptr<T> find_object(HANDLE handle);
std::shared_ptr<KernelObject> find_any_object(HANDLE handle);

template <class T>
std::shared_ptr<T> find_object(HANDLE handle)
{
    auto object = std::dynamic_pointer_cast<T>(find_any_object(handle));
    if (!object) {
        set_last_error(ERROR_INVALID_HANDLE);
    }
    return object;
}

// The Win32 code for an errno value.
DWORD win32_error(int errno_value);

// Records errno as the last error and returns FALSE, for `return fail_errno();`.
BOOL fail_errno();

} // namespace kivio_posix
