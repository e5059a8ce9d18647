// Critical sections of the POSIX layer: re-entrant for their holder, and a
// try that never waits for another thread's hold.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/win32.h"

namespace {
bool try_on_other_thread(CRITICAL_SECTION &section)
{
    return std::async(std::launch::async,
                      [&] {
                          const bool entered = TryEnterCriticalSection(&section) != 0;
                          if (entered)
                              LeaveCriticalSection(&section);
                          return entered;
                      })
        .get();
}

TEST(CriticalSection, TryIsRefusedOnlyWhileAnotherThreadHoldsIt)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);

    EXPECT_TRUE(try_on_other_thread(section));
    ASSERT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_TRUE(TryEnterCriticalSection(&section)); // the holder enters again
    EnterCriticalSection(&section);
    EXPECT_FALSE(try_on_other_thread(section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(try_on_other_thread(section)); // still held once
    LeaveCriticalSection(&section);
    EXPECT_TRUE(try_on_other_thread(section));

    DeleteCriticalSection(&section);
}
} // namespace
