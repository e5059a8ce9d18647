// Win32 mutexes over robust, recursive pthread mutexes.
#pragma once

#include "win32_base.h"
#include "win32_handle.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// A mutex that its holder may claim again. Names are not served: callers
// pass null.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);

// WAIT_OBJECT_0 once the calling thread holds the mutex; WAIT_ABANDONED
// (also held) when its last holder ended without releasing it.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Fails (ERROR_NOT_OWNER) when the calling thread does not hold the mutex.
BOOL ReleaseMutex(HANDLE mutex);
