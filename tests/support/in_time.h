// Waiting on the library with an end: a test whose wait never ends fails at
// once, with the reason, instead of hanging until CTest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

// Runs `call` on a thread of its own and waits up to `limit` for it to
// return; returns what it returned. A call that is still running then (one
// waiting for a lock held below, say) cannot be freed safely: the test fails
// at the caller's line, naming `what`, and its process ends at once. Each
// test case is a process of its own, so no other case is lost.
template <typename Call>
auto finishes_in_time(Call &&call, const std::string &what, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    auto done = std::async(std::launch::async, std::forward<Call>(call));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE_AT(file, line) << what << " did not return within " << limit.count() << " ms";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

// Checks `condition` every 200 µs until it holds or `limit` has passed;
// whether it held.
template <typename Condition>
[[nodiscard]] bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
