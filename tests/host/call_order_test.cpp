// Exports called out of order: before kiv_io_init and after kiv_io_fini the
// pad and lamp exports return at once and touch nothing, init and fini wait
// for the calls already inside the library, and lamp words set while an init
// runs wait for it and go out behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "cabinet_test.h"
#ifndef _WIN32
#  include "extio_board.h"
#endif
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
// --- Lamp words while an init or a fini runs ------------------------------------

// Sets lamp words on a thread of its own once `during` holds, and tells
// whether the init was still at work when the words were set.
class LampHost {
public:
    template <typename During, typename Words>
    LampHost(During during, Words words)
        : thread_([this, during, words] {
              if (!wait_until(during))
                  return;
              set_during_init_ = !init_returned.load();
              words();
          })
    {
    }
    ~LampHost() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool set_during_init() const { return set_during_init_; }

    std::atomic<bool> init_returned{false};

private:
    std::atomic<bool> set_during_init_{false};
    std::thread thread_;
};

struct StartupCase {
    const char *name;
    sim::Model model;
};

class LampWordsDuringTheStartUp : public CallOrder, public ::testing::WithParamInterface<StartupCase> {};

// A host that writes its lamps only when they change: the EXTIO word that
// marks an SD cabinet, then a P3IO word, set while the init sends the
// start-up. Dropped, they left the lamps dark until the host's next change.
TEST_P(LampWordsDuringTheStartUp, GoOutOnceEachBehindTheLastStartUpPacket)
{
    constexpr std::uint32_t p3io_word = 0x11;
    constexpr std::uint8_t sd_lamp_byte = 0x15;
#ifndef _WIN32
    sim::ExtioBoard lamp_board;
    name_extio_port(lamp_board.path());
#endif
    sim::Board &board = cabinet.plug(GetParam().model);
    LampHost host([&] { return board.packets().size() >= 3; },
                  [] {
                      kiv_io_set_lights_extio(0x4000);
                      kiv_io_set_lights_p3io(p3io_word);
                  });
    EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    host.init_returned.store(true);
    finishes_in_time([&] { host.join(); }, "the lamp words set during the init");
    ASSERT_TRUE(host.set_during_init());

    // The 21 start-up packets, no lamp command among them, then the one.
    const std::vector<sim::Bytes> packets = board.packets();
    ASSERT_EQ(packets.size(), 22u);
    EXPECT_EQ(packets[20], (sim::Bytes{0xAA, 0x03, 0x03, 0x27, 0x00}));
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{dragon_lamp_packet(sd_lamp_byte)});
    EXPECT_EQ(packets[21][3], lamp_command);
#ifndef _WIN32
    ASSERT_TRUE(lamp_board.wait_for_frames(1));
    std::this_thread::sleep_for(100ms); // a second frame would be on the line by now
    ASSERT_EQ(lamp_board.frames().size(), 1u);
    EXPECT_EQ(lamp_board.frames()[0].bytes, (sim::ExtioBytes{0x80, 0x00, 0x40, 0x40}));
#endif
    EXPECT_EQ(last_p3io_word.load(), p3io_word);
    kiv_io_fini();
}

INSTANTIATE_TEST_SUITE_P(StartUpModels, LampWordsDuringTheStartUp,
                         ::testing::Values(StartupCase{"Dragon", sim::Model::Dragon},
                                           StartupCase{"Chimera", sim::Model::Chimera}),
                         [](const auto &info) { return std::string(info.param.name); });

// No start-up on P2IO: the init's last packets are the pass-through's set-up,
// made slow here so that the word surely comes while it runs.
TEST_F(CallOrder, AP2IOLampWordSetDuringTheInitGoesOutBehindIt)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    board.delay_replies(150ms);
    LampHost host([&] { return !board.packets().empty(); }, [] { kiv_io_set_lights_p3io(0x11); });
    EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    host.init_returned.store(true);
    finishes_in_time([&] { host.join(); }, "the lamp word set during the init");
    ASSERT_TRUE(host.set_during_init());

    std::vector<sim::Bytes> packets = board.packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front()[3], 0x23);
    // 0x0C | 0x01 | 0x10, inverted on the wire.
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{p2io_lamp_packet(0xE2)});
    EXPECT_EQ(packets.back()[3], lamp_command);
    packets.pop_back();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), (sim::Bytes{0xAA, 0x04, packets.back()[2], 0x3B, 0x00, 0x40}))
        << "the pass-through's set-up ends the init";
    kiv_io_fini();
}

// A fini is not waited for: a lamp word set while one drains the calls in
// flight returns at once, sends nothing and stores nothing.
TEST_F(CallOrder, ALampWordDuringAFiniReturnsAtOnceAndDoesNothing)
{
    sim::Board &board = start(sim::Model::P2IO);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    ASSERT_EQ(kiv_io_read_pad(), 0x010000u); // the first answered poll's refresh is behind us
    board.clear_events();
    board.delay_replies(500ms);
    std::thread extio([] { kiv_io_set_lights_extio(0x08000000); });
    ASSERT_TRUE(wait_until([&] {
        const std::vector<sim::Bytes> packets = board.packets();
        return !packets.empty() && packets.back()[3] == 0x3A;
    }));
    auto fini = std::async(std::launch::async, [] { kiv_io_fini(); });
    // Closed: a poll returns 0 without a read.
    ASSERT_TRUE(wait_until([] { return kiv_io_read_pad() == 0; }));
    const std::uint32_t stored_before = last_p3io_word.load();

    finishes_in_time([] { kiv_io_set_lights_p3io(0x11); }, "a lamp word during kiv_io_fini");
    EXPECT_EQ(fini.wait_for(0ms), std::future_status::timeout) << "the fini was over before the word: no test";
    fini.get();
    extio.join();
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{});
    EXPECT_EQ(last_p3io_word.load(), stored_before);
}

// A log sink that sets a lamp word from inside the init's own detection
// cannot wait for that init: the word is dropped, and the init goes on.
std::atomic<int> lamp_words_from_the_sink{0};
void KIVIO_CALL sink_setting_lamps(const char *, const char *, ...)
{
    lamp_words_from_the_sink.fetch_add(1);
    kiv_io_set_lights_p3io(0x11);
}

TEST_F(CallOrder, ALampWordFromALogSinkDuringTheInitIsDroppedWithoutAWait)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    kiv_io_set_loggers(sink_setting_lamps, sink_setting_lamps, sink_setting_lamps, sink_setting_lamps);
    EXPECT_TRUE(finishes_in_time([] { return kiv_io_init(nullptr, nullptr, nullptr); },
                                 "kiv_io_init whose log sink sets a lamp word"));
    EXPECT_GT(lamp_words_from_the_sink.load(), 0);
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{});
    // Once the init is over the same word is served.
    capture_log(kiv_io_set_loggers);
    kiv_io_set_lights_p3io(0x11);
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{p2io_lamp_packet(0xE2)});
    kiv_io_fini();
}
} // namespace
