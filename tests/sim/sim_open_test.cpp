// The simulation's stand-in for open() sits in front of every open in the
// process, the sanitizer runtime's own included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "cabinet.h"

namespace {

// Under ThreadSanitizer, a race inside GLib (one it is told to overlook) is
// still symbolised, and the symbolizer opens the program file through the
// stand-in. A thread that has never opened anything gets there first, as
// umockdev's worker does: an access in the stand-in that the sanitizer took
// for a race began a report inside the report, and that thread (with every
// ioctl waiting for it) stopped for good: here, the join below until the
// time-out. Without the sanitizer this is plain code.
TEST(OpenStandIn, LetsTheSanitizerSymbolizeOnAThreadThatNeverOpened)
{
    char text[16] = {};
    std::atomic<bool> written{false};
    std::thread worker([&] {
        // Relaxed on purpose: no ordering, so that the copy below races.
        while (!written.load(std::memory_order_relaxed))
            std::this_thread::yield();
        g_free(g_strdup(text));
    });

    // The stand-in's first uses in the process, after the worker started:
    // the testbed's files, then one of our own.
    sim::Cabinet cabinet;
    cabinet.plug(sim::Model::P2IO);
    const int fd = open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    // Plain stores: the sanitizer did not see a copy of a constant string.
    for (std::size_t i = 0; i + 1 < sizeof text; ++i)
        text[i] = 'x';
    written.store(true, std::memory_order_relaxed);

    worker.join();
}

} // namespace
