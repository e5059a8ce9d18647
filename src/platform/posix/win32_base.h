// Basic Win32 types, critical sections and Sleep, served over pthreads.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "../thread_safety.h"

#define WINAPI

using DWORD = std::uint32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR *;
using HANDLE = void *;

#ifndef TRUE
#  define TRUE 1
#endif
#ifndef FALSE
#  define FALSE 0
#endif

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// A lock that the holding thread may enter again. The analysis knows no
// re-entry: code that relies on it is an escape (refresh_lamps).
struct CAPABILITY("critical section") CRITICAL_SECTION {
    pthread_mutex_t mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION *section);
void EnterCriticalSection(CRITICAL_SECTION *section) ACQUIRE(*section);
// Enters only if no other thread holds it; nonzero when entered.
BOOL TryEnterCriticalSection(CRITICAL_SECTION *section) TRY_ACQUIRE(TRUE, *section);
void LeaveCriticalSection(CRITICAL_SECTION *section) RELEASE(*section);
void DeleteCriticalSection(CRITICAL_SECTION *section);

// Pauses the calling thread for the given number of milliseconds.
void Sleep(DWORD milliseconds);
