// Exports called out of order: before kiv_io_init and after kiv_io_fini the
// pad and lamp exports return at once and touch nothing, and init and fini
// wait for the calls already inside the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "cabinet_test.h"
#include "fake_velmora.h"
#include "in_time.h"
#include "kivio.h"
#include "lamps/extio.h"
#include "lamps/lamp_state.h"

namespace {
using namespace std::chrono_literals;
using Kind = sim::Event::Kind;

class CallOrder : public CabinetTest {};

// Each export once with words that would change something: an HD lamp word,
// an EXTIO word that marks an SD cabinet, and polls enough for a refresh.
void call_every_export()
{
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(kiv_io_read_pad(), 0u);
        kiv_io_set_lights_p3io(0x0D);
        kiv_io_set_lights_extio(0x4000);
    }
}

// What the calls could have touched: the board, the log, the host's input
// library, the handle and the lamp state.
void expect_untouched(const sim::Board &board, std::size_t velmora_calls_before)
{
    EXPECT_TRUE(board.events().empty());
    EXPECT_EQ(logged(), std::vector<LogLine>{});
    EXPECT_EQ(velmora_calls().size(), velmora_calls_before);
    EXPECT_EQ(usb_handle.load(), nullptr);
    EXPECT_FALSE(lamps_detected.load());
    EXPECT_EQ(last_extio_word.load(), 0u);
}

// Before init the locks were not yet the re-entrant ones init creates: a poll
// opened the board, and the next one's refresh entered lamp_lock twice.
TEST_F(CallOrder, BeforeInitTheExportsTouchNothing)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    finishes_in_time(call_every_export, "the exports before kiv_io_init");
    expect_untouched(board, 0);

    // Init finds the board as if nothing had come before.
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_inputs(0xFE, 0xFF, 0xFF);
    EXPECT_EQ(kiv_io_read_pad(), 0x010000u);
    kiv_io_fini();
}

TEST_F(CallOrder, AfterFiniTheExportsTouchNothingAndASecondFiniNeither)
{
    sim::Board &board = start(sim::Model::P2IO);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    kiv_io_fini();
    // The first fini was what it always is.
    EXPECT_EQ(velmora_calls().back().name, "input_fini");
    board.clear_events();
    clear_log();
    const std::size_t velmora_before = velmora_calls().size();

    finishes_in_time(
        [] {
            call_every_export();
            kiv_io_fini();
        },
        "the exports after kiv_io_fini");
    expect_untouched(board, velmora_before);

    // And the library starts again.
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_inputs(0xFF, 0xFE, 0xFF);
    EXPECT_EQ(kiv_io_read_pad(), 0x000100u);
    kiv_io_fini();
}

// The kinds of events in order, runs of the same kind folded into one.
std::vector<Kind> folded(const std::vector<sim::Event> &events)
{
    std::vector<Kind> kinds;
    for (const sim::Event &event : events) {
        if (kinds.empty() || kinds.back() != event.kind)
            kinds.push_back(event.kind);
    }
    return kinds;
}

// A lamp thread between the two exchanges of an EXTIO frame through the
// pass-through holds no exchange_lock, only extio_lock: a fini then closed
// the board under the frame and deleted a lock the thread still held.
TEST_F(CallOrder, FiniWaitsForAnEXTIOFrameBetweenItsExchanges)
{
    sim::Board &board = start(sim::Model::P2IO);
    std::thread extio([] { kiv_io_set_lights_extio(0x08000000); });
    // The frame is handed over (0x3A) and answered; the 36 ms pause begins.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<sim::Bytes> packets = board.packets();
        return !packets.empty() && packets.back()[3] == 0x3A && !board.events(Kind::BulkIn).empty();
    }));
    finishes_in_time([] { kiv_io_fini(); }, "kiv_io_fini while an EXTIO frame is under way");
    extio.join();

    std::vector<std::uint8_t> commands;
    for (const sim::Bytes &packet : board.packets())
        commands.push_back(packet[3]);
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{0x3A, 0x3B}));
    // Both exchanges whole, then the close.
    EXPECT_EQ(folded(board.events()), (std::vector<Kind>{Kind::BulkOut, Kind::BulkIn, Kind::BulkOut, Kind::BulkIn,
                                                         Kind::SetInterface, Kind::Reset}));
}

// A second init while a poll waits in its interrupt read: the init closed
// and reopened the board under the read.
TEST_F(CallOrder, ASecondInitWaitsForAPollInsideItsRead)
{
    sim::Board &board = start(sim::Model::P2IO);
    EXPECT_EQ(kiv_io_read_pad(), 0u); // the first answered poll's refresh is behind us
    board.set_input_form(sim::InputForm::Silent);
    board.set_inputs(0xFF, 0xFF, 0xEF);
    board.clear_events();
    const std::size_t started = board.in_transfers_started(0x83);
    auto poll = std::async(std::launch::async, [] { return kiv_io_read_pad(); });
    ASSERT_TRUE(wait_until([&] { return board.in_transfers_started(0x83) > started; }));
    auto init = std::async(std::launch::async, [] { return kiv_io_init(nullptr, nullptr, nullptr); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(board.events(Kind::Reset).empty()) << "the board was closed under the poll";
    board.set_input_form(sim::InputForm::Long12);

    EXPECT_EQ(poll.get(), 0x000010u);
    EXPECT_TRUE(init.get());
    const std::vector<Kind> kinds = folded(board.events());
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(std::vector<Kind>(kinds.begin(), kinds.begin() + 4),
              (std::vector<Kind>{Kind::InterruptIn, Kind::SetInterface, Kind::Reset, Kind::SetConfiguration}));
    EXPECT_EQ(kiv_io_read_pad(), 0x000010u);
    kiv_io_fini();
}

// What a host gets that polls on one thread while another calls kiv_io_init:
// every poll that overlaps the init returns 0 at once without a read, and
// the polls answer from the moment init has returned. The Dragon board's
// start-up sequence keeps init busy for some two seconds.
TEST_F(CallOrder, PollsDuringAnInitReturnZeroAtOnce)
{
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    std::atomic<bool> init_started{false};
    std::atomic<bool> init_done{false};
    std::atomic<bool> stop{false};
    std::atomic<int> polls_during_init{0};
    std::atomic<int> reads_during_init{0};
    std::atomic<int> answered_after{0};
    std::thread host_poll([&] {
        while (!stop.load()) {
            const bool during = init_started.load();
            const bool after = init_done.load();
            const std::size_t reads = board.interrupt_reads_served();
            const std::uint32_t word = kiv_io_read_pad();
            if (during && !init_done.load()) {
                ++polls_during_init;
                EXPECT_EQ(word, 0u);
                reads_during_init += static_cast<int>(board.interrupt_reads_served() - reads);
            } else if (after && word == 0x010000u) {
                ++answered_after;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms);
    init_started.store(true);
    EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    init_done.store(true);
    EXPECT_TRUE(wait_until([&] { return answered_after.load() >= 3; }));
    stop.store(true);
    host_poll.join();

    EXPECT_GT(polls_during_init.load(), 100);
    EXPECT_EQ(reads_during_init.load(), 0);
    kiv_io_fini();
}
} // namespace
