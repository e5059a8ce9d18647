// main() of the Windows test programs. A crash ends the program at once with
// its exception code: without a filter, Wine starts its debugger, which
// takes seconds and writes a register dump into the test's output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"

namespace {
std::atomic<int> threads_attached{0};

// Told in each new thread once Wine has set it up, before it runs its code.
void NTAPI thread_attached(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH)
        threads_attached.fetch_add(1);
}

// GoogleTest starts a watcher thread at a thread's first test result. In a
// case that skips or fails at once, that thread is still starting when the
// process ends, and 32-bit Wine 8 then crashes (SIGSEGV) tearing it down, in
// about one such process in 400. Its watcher for the main thread is started
// here, and the program goes on once the thread has been set up.
void start_the_result_watcher()
{
    const int before = threads_attached.load();
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_attached.load() == before && std::chrono::steady_clock::now() < deadline)
        Sleep(1);
}

LONG WINAPI end_at_once(EXCEPTION_POINTERS *exception)
{
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n", static_cast<unsigned long>(code),
                 exception->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace

// Called by the loader for every thread of the program (mingw-w64's CRT
// gathers .CRT$XL* into the TLS callback list).
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK kivio_thread_attached = thread_attached;

int main(int argc, char **argv)
{
    SetUnhandledExceptionFilter(end_at_once);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Test discovery parses the listing: no "\r\n" for "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    ::testing::InitGoogleTest(&argc, argv);
    start_the_result_watcher();
    return RUN_ALL_TESTS();
}
