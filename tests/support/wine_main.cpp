// main() of the Windows test programs. A crash ends the program at once with
// its exception code: without a filter, Wine starts its debugger, which
// takes seconds and writes a register dump into the test's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"

namespace {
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

int main(int argc, char **argv)
{
    SetUnhandledExceptionFilter(end_at_once);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Test discovery parses the listing: no "\r\n" for "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
