// Reads, writes, the two mutexes and changePort, on pseudo-terminals.
#include "serial_support.h"
#include "in_time.h"
#include "print_case.h"

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace serial_test;
using serial::IOException;
using serial::PortNotOpenedException;
using serial::PortTimeouts;
using serial::Serial;
using Impl = serial::Serial::SerialImpl;

struct ReadCase {
    const char *name;
    PortTimeouts limits;
    std::vector<std::uint8_t> waiting;
    std::size_t size;
    std::uint32_t count;
    // The lower bound is inclusive and the upper one exclusive, both in milliseconds around the
    // read call alone.
    long long minMs;
    long long maxMs;
};

class SerialTransferRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SerialTransferRead, ReturnsWhatCameWithinItsLimit)
{
    const ReadCase &c = GetParam();
    Pty pty;
    // The port is opened before anything is fed, because the pty starts cooked: there the bytes 3
    // and 4 of one case would act as interrupt and end-of-file, and input would be held back until
    // a newline.
    Serial port(pty.path(), c.limits);
    if (!c.waiting.empty()) {
        pty.feed(c.waiting);
    }
    // The filler shows up in the final comparison if the read counts a byte that it did not store.
    std::vector<std::uint8_t> buffer(c.size, 0xEE);
    std::uint32_t count = 0;
    const long long ms = elapsedMs([&] { count = port.read(buffer.data(), buffer.size()); });
    EXPECT_EQ(count, c.count);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    buffer.resize(count);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.waiting.begin(), c.waiting.begin() + count));
}

const PortTimeouts noWait{0xFFFFFFFFu, 0, 0, 0, 0};
// The second field is the base limit of a read. At 3000 ms it is twice the 1500 ms ceiling of the
// cases using it, so a read that sat out its limit instead of ending on its data would fail.
const PortTimeouts longWait{0xFFFFFFFFu, 3000, 0, 0, 0};

// The floors lie a little under the nominal limits, to allow for timer rounding: 100 ms is checked
// as 90, and 50 bytes at 10 ms each, 500 ms, as 450. The ceilings are loose so that a busy machine
// does not fail the test. Case names become part of the gtest names, so they must be unique and
// purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(SerialLimits, SerialTransferRead,
                         testing::Values(ReadCase{"InitialRecordNothingCame", PortTimeouts{}, {}, 1, 0, 8, 1500},
                                         ReadCase{"ExtioRecordNothingCame", extioLimits, {}, 1, 0, 90, 1500},
                                         // 10 ms a byte: the per-byte part grows with the size.
                                         ReadCase{"InitialRecordFiftyBytes", PortTimeouts{}, {}, 50, 0, 450, 3000},
                                         ReadCase{"ByteWaitingReturnsAtOnce", longWait, {0x42}, 1, 1, 0, 1500},
                                         ReadCase{"TwoOfEightAfterTheLimit", extioLimits, {0x01, 0x02}, 8, 2, 90, 1500},
                                         ReadCase{
                                             "AllThatWasAskedForEndsTheRead", longWait, {1, 2, 3, 4}, 4, 4, 0, 1500},
                                         ReadCase{"NoLimitNothingWaiting", noWait, {}, 1, 0, 0, 1500},
                                         ReadCase{"NoLimitTakesWhatIsWaiting", noWait, {7, 8, 9}, 8, 3, 0, 1500}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialTransfer, BytesPassRawBothWays)
{
    // Each of these would be eaten or changed by a cooked line.
    const std::vector<std::uint8_t> bytes{0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0x80, 0xFF};
    Pty pty;
    Serial port(pty.path(), PortTimeouts{0xFFFFFFFFu, 2000, 0, 0, 0});
    // Output direction: with cooked output processing, 0x0A would reach the master as 0x0D 0x0A
    // and the drained bytes would no longer match.
    EXPECT_EQ(port.write(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(pty.drain(), bytes);

    // Input direction: a cooked line would turn 0x0D into 0x0A and take 0x03 as an interrupt. The
    // read asks for exactly the 11 bytes fed, so it ends on the last one and not on its 2000 ms
    // limit.
    pty.feed(bytes);
    std::vector<std::uint8_t> received(bytes.size());
    EXPECT_EQ(port.read(received.data(), received.size()), bytes.size());
    EXPECT_EQ(received, bytes);
}

struct ShortWriteCase {
    const char *name;
    PortTimeouts limits;
    bool lineFull; // the far end's queue is full before the write
    std::size_t size;
    // The floor for the write's duration; the test adds 3000 ms to it for the ceiling.
    long long minMs;
};

class SerialTransferShortWrite : public testing::TestWithParam<ShortWriteCase> {};

TEST_P(SerialTransferShortWrite, ReturnsTheCountThatWent)
{
    const ShortWriteCase &c = GetParam();
    Pty pty;
    Serial port(pty.path(), c.limits);
    // Nothing reads the master until drain(), so these bytes stay queued ahead of the port's own.
    // Their count is kept to find where the port's data begins.
    const std::size_t filled = c.lineFull ? pty.fill() : 0;

    std::vector<std::uint8_t> data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Since 7 is odd, any 256 neighbouring bytes all differ (0, 7, 14, ...), so shifted or
        // reordered data shows up in the comparison.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::uint32_t count = 0;
    const long long ms = elapsedMs([&] { count = port.write(data.data(), data.size()); });
    EXPECT_LT(count, c.size);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.minMs + 3000);

    // Exactly the reported bytes reached the far end.
    const std::vector<std::uint8_t> received = pty.drain();
    // This must be an ASSERT: the comparison below reads count bytes from offset filled and would
    // run past the end of a shorter vector.
    ASSERT_EQ(received.size(), filled + count);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + count, received.begin() + filled));
}

// Both writes are cut short by their limit. The first finds no room for its 4 bytes; the second
// offers 1,048,576 bytes to a line nobody reads, and its 200 ms base limit is checked with a floor
// of 190.
INSTANTIATE_TEST_SUITE_P(SerialLimits, SerialTransferShortWrite,
                         testing::Values(ShortWriteCase{"FrameOnAFullLineInitialRecord", PortTimeouts{}, true, 4, 380},
                                         ShortWriteCase{"LargeWriteOnItsBaseLimit",
                                                        PortTimeouts{0xFFFFFFFFu, 0, 0, 200, 0}, false, 1 << 20, 190}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialTransfer, RefusedTransfersNameTheCodeAndLeaveThePortOpen)
{
    Pty pty;
    Serial port(pty.path(), extioLimits);
    // The hang-up comes after the open, so it is the transfers that meet the dead line. Each must
    // report the failure and still leave the port open, which is why the state is checked after
    // both.
    pty.hangUp();
    std::uint8_t byte = 0;
    EXPECT_EQ(thrownText<IOException>([&] { port.read(&byte, 1); }),
              "IO Exception: Error while reading from the serial port: 31, file COM\\impl\\win, line 509.");
    EXPECT_TRUE(port.isPortOpen());
    EXPECT_EQ(thrownText<IOException>([&] { port.write(&byte, 1); }),
              "IO Exception: Error while writing to the serial port: 31, file COM\\impl\\win, line 524.");
    EXPECT_TRUE(port.isPortOpen());
}

// Needs a closed port, since it expects the refusal that a closed port gives. The calls must come
// from another thread: the mutexes let their holder claim again, so the thread that had leaked one
// would get through and notice nothing.
void expectBothMutexesFree(Serial &port)
{
    finishes_in_time(
        [&] {
            std::uint8_t byte = 0;
            EXPECT_EQ(thrownText<PortNotOpenedException>([&] { port.read(&byte, 1); }),
                      "PortNotOpenedException Serial::read failed.");
            EXPECT_EQ(thrownText<PortNotOpenedException>([&] { port.write(&byte, 1); }),
                      "PortNotOpenedException Serial::write failed.");
        },
        "another thread taking the mutexes (one left held?)");
}

TEST(SerialTransfer, ClosedPortRefusesTransfersAndReleasesTheirMutexes)
{
    Serial port("", PortTimeouts{});
    std::uint8_t byte = 0;
    // These refusals come first, on this thread, so that a mutex kept by either would block the
    // other thread in the closing check.
    EXPECT_EQ(thrownText<PortNotOpenedException>([&] { port.read(&byte, 1); }),
              "PortNotOpenedException Serial::read failed.");
    EXPECT_EQ(thrownText<PortNotOpenedException>([&] { port.write(&byte, 1); }),
              "PortNotOpenedException Serial::write failed.");
    expectBothMutexesFree(port);
}

TEST(SerialChangePort, OnAClosedObjectOnlyStoresTheName)
{
    Pty pty;
    Serial port("", PortTimeouts{});
    port.changePort(pty.path());
    EXPECT_FALSE(port.isPortOpen());
    // Nobody holds the port.
    {
        // Opening throws if the port is still held, which would fail the test. The inner scope
        // closes this object again before openPort() needs the same port.
        Serial other(pty.path(), PortTimeouts{});
    }
    // Opens by the stored name; the byte arriving at the pty proves which port that was.
    port.openPort();
    const std::uint8_t byte = 0x33;
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(pty.drain(), std::vector<std::uint8_t>{0x33});
}

TEST(SerialChangePort, OnAnOpenObjectMovesToTheNewPort)
{
    Pty first, second;
    Serial port(first.path(), PortTimeouts{});
    // The rate is changed away from what the port was opened with, so finding 38400 on the second
    // line shows that the setting moved along with the object.
    port.changeBaudRate(38400);
    port.changePort(second.path());
    EXPECT_TRUE(port.isPortOpen());
    EXPECT_EQ(second.speed(), 38400u);

    const std::uint8_t byte = 0x44;
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(second.drain(), std::vector<std::uint8_t>{0x44});
    // Rules out the byte having gone to the old port as well.
    EXPECT_TRUE(first.drain().empty());
    // The old port was let go.
    Serial other(first.path(), PortTimeouts{});
    EXPECT_TRUE(other.isPortOpen());
}

TEST(SerialChangePort, AFailingReopenLeavesTheObjectClosedWithTheNewName)
{
    Pty pty;
    Serial port(pty.path(), PortTimeouts{});
    const std::string missing = "/dev/kivio-no-such-port";
    const std::string text =
        "IO Exception: Specified port, " + missing + ", does not exist., file COM\\impl\\win, line 218.";
    EXPECT_EQ(thrownText<IOException>([&] { port.changePort(missing); }), text);
    EXPECT_FALSE(port.isPortOpen());
    expectBothMutexesFree(port);
    // The same text again proves that the new name was kept: the old port still exists, so a
    // fallback to it would have opened without an exception.
    EXPECT_EQ(thrownText<IOException>([&] { port.openPort(); }), text);
}

TEST(SerialChangePort, WaitsForAReadUnderWay)
{
    Pty first, second;
    // The 5000 ms limit far outlasts the two sleeps, 500 ms together, so the read is still waiting
    // when the change is tried and cannot have ended by timeout.
    Serial port(first.path(), PortTimeouts{0xFFFFFFFFu, 5000, 0, 0, 0});

    std::atomic<bool> readReturned{false};
    std::uint32_t count = 0;
    std::uint8_t byte = 0;
    std::thread reader([&] {
        count = port.read(&byte, 1);
        readReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the reader is inside its read

    std::atomic<bool> changed{false};
    std::thread changer([&] {
        port.changePort(second.path());
        changed = true;
    });
    // Long enough for a changePort that does not wait to finish and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(changed) << "changePort ran while a read held the port";

    // The read ends on the byte, from the old port; only then the change.
    first.send({0x77});
    // The byte was sent with send(), because feed() would watch for it on the slave while the
    // reader takes it away. After the joins, count and byte can be read without being atomic, as
    // both threads have ended.
    reader.join();
    changer.join();
    EXPECT_TRUE(readReturned);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 0x77);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(port.isPortOpen());
}

// Either of the two mutexes, through its lock operations.
struct MutexCase {
    const char *name;
    // Pointers to members let one test body serve both mutexes; they are called as
    // (port.*c.claim)().
    void (Impl::*claim)();
    void (Impl::*release)();
    const char *claimText;
    const char *releaseText;
};

class SerialLock : public testing::TestWithParam<MutexCase> {};

TEST_P(SerialLock, AReleaseByAThreadThatDoesNotHoldItFails)
{
    const MutexCase &c = GetParam();
    Impl port("");
    // First refusal: nobody holds the mutex at all.
    EXPECT_EQ(thrownText<IOException>([&] { (port.*c.release)(); }), c.releaseText);

    // The promises fix the order: claimed says that the holder has the mutex, and released keeps
    // that thread alive until the foreign release has been tried.
    std::promise<void> claimed, released;
    std::thread holder([&] {
        (port.*c.claim)();
        claimed.set_value();
        released.get_future().wait();
        (port.*c.release)(); // its holder may
    });
    claimed.get_future().wait();
    // Second refusal: the mutex is held, but by the other thread.
    EXPECT_EQ(thrownText<IOException>([&] { (port.*c.release)(); }), c.releaseText);
    // Must come before the join, or the holder would wait for it forever.
    released.set_value();
    holder.join();
}

TEST_P(SerialLock, AMutexWhoseHolderEndedFailsTheNextClaimOnce)
{
    const MutexCase &c = GetParam();
    Impl port("");
    // Joining makes certain that the thread has ended while still holding the mutex, which leaves
    // it abandoned.
    std::thread([&] { (port.*c.claim)(); }).join();

    // Win32 hands an abandoned mutex to the next waiter, so a claim that throws here has to give
    // it back first. The other thread below would block if this one had kept it.
    EXPECT_EQ(thrownText<IOException>([&] { (port.*c.claim)(); }), c.claimText);
    // The refused claim left it unheld, and it serves again.
    finishes_in_time(
        [&] {
            (port.*c.claim)();
            (port.*c.release)();
        },
        "another thread taking the mutexes (one left held?)");
    (port.*c.claim)();
    (port.*c.release)();
}

// Claims are counted per holder: two claims take two releases, and a third release is refused like
// one from a thread that holds nothing.
TEST_P(SerialLock, TheHolderMayClaimAgain)
{
    const MutexCase &c = GetParam();
    Impl port("");
    (port.*c.claim)();
    (port.*c.claim)();
    (port.*c.release)();
    (port.*c.release)();
    EXPECT_EQ(thrownText<IOException>([&] { (port.*c.release)(); }), c.releaseText);
}

// Each test above runs once per mutex. The texts are compared whole, so a claim or release that
// reports the other mutex's message fails.
INSTANTIATE_TEST_SUITE_P(
    SerialMutexes, SerialLock,
    testing::Values(MutexCase{"Read", &Impl::claimReadLock, &Impl::releaseReadLock,
                              "IO Exception: Error claiming read mutex., file COM\\impl\\win, line 807.",
                              "IO Exception: Error releasing read mutex., file COM\\impl\\win, line 815."},
                    MutexCase{"Write", &Impl::claimWriteLock, &Impl::releaseWriteLock,
                              "IO Exception: Error claiming write mutex., file COM\\impl\\win, line 823.",
                              "IO Exception: Error releasing write mutex., file COM\\impl\\win, line 831."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialLockGuard, ARefusedReleaseIsThrownUnlessAnExceptionIsLeaving)
{
    Impl port("");
    // Plain scope exit: the refused release is the exception.
    EXPECT_EQ(thrownText<IOException>([&] {
                  Impl::ReadLockGuard guard(port);
                  // Gives back the guard's claim early, so the release in its destructor is
                  // refused. That destructor must be allowed to throw, since an exception leaving
                  // a noexcept one ends the program.
                  port.releaseReadLock();
              }),
              "IO Exception: Error releasing read mutex., file COM\\impl\\win, line 815.");
    // Unwinding: the exception already under way arrives, alone.
    EXPECT_EQ(thrownText<std::runtime_error>([&] {
                  Impl::WriteLockGuard guard(port);
                  // Same set-up, but now the refused release happens during unwinding, where a
                  // second exception escaping the destructor would call std::terminate. The guard
                  // has to swallow it so that "first" arrives.
                  port.releaseWriteLock();
                  throw std::runtime_error("first");
              }),
              "first");
    // A release inside a scope that is itself left by an exception.
    EXPECT_EQ(thrownText<std::runtime_error>([&] {
                  Impl::WriteLockGuard guard(port);
                  // Here the guard still holds its claim, so its release succeeds during the
                  // unwinding.
                  throw std::runtime_error("second");
              }),
              "second");
    // Checks from another thread that unwinding freed the write mutex; this thread could claim it
    // again even if it were still held.
    finishes_in_time(
        [&] {
            port.claimWriteLock();
            port.releaseWriteLock();
        },
        "another thread taking the mutexes (one left held?)");
}

} // namespace
