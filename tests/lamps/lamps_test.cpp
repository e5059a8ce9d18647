// The cabinet lamp writers: their commands on the wire, the SD/HD decision
// and its survival across reconnections, and the periodic refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "board/usb_link.h"
#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "base/locks.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"
#include "lamps/extio.h"
#include "lamps/lamp_state.h"

namespace {

// The suite of the lamp tests that need no table of cases.
using LampCabinet = CabinetTest;

// --- What detect_board installs ---------------------------------------------

struct InstallCase {
    const char *name;
    std::optional<sim::Model> model;
    LampWriter expected;
};

class LampInstall : public CabinetTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(LampInstall, DetectionInstallsTheFirstWriterAndSetsTheOverride)
{
    if (GetParam().model)
        cabinet.plug(*GetParam().model);
    extio_override.store(false);
    kiv_io_init(nullptr, nullptr, nullptr);
    EXPECT_EQ(lamp_writer.load(), GetParam().expected);
    EXPECT_TRUE(extio_override.load());
}

INSTANTIATE_TEST_SUITE_P(LampModels, LampInstall,
                         ::testing::Values(InstallCase{"Dragon", sim::Model::Dragon, detect_lamps},
                                           InstallCase{"Chimera", sim::Model::Chimera, detect_lamps},
                                           InstallCase{"P2IO", sim::Model::P2IO, write_lamps_p2io},
                                           InstallCase{"NoBoard", std::nullopt, empty_lamp_writer}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Every sending writer's command on the wire -----------------------------

struct WireCase {
    const char *name;
    LampWriter writer;
    std::uint32_t word;
    sim::Bytes packet;
};

class LampWire : public CabinetTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(LampWire, SendsOneLampCommandAndStoresTheWord)
{
    // The writer builds its own board's packet whatever board is open; a
    // P2IO board spares the start-up sequence.
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.clear_events();

    GetParam().writer(GetParam().word);
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{GetParam().packet});
    EXPECT_EQ(last_p3io_word.load(), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    LampWords, LampWire,
    ::testing::Values(WireCase{"SdNone", write_lamps_sd, 0x00000000, dragon_lamp_packet(0x00)},
                      WireCase{"SdAll", write_lamps_sd, 0xFFFFFFFF, dragon_lamp_packet(0xFF)},
                      WireCase{"SdSignatureOnly", write_lamps_sd, 0x0000000C, dragon_lamp_packet(0x00)},
                      WireCase{"SdBit0", write_lamps_sd, 0x00000001, dragon_lamp_packet(0x05)},
                      WireCase{"SdBit1AndHigh", write_lamps_sd, 0x000000F2, dragon_lamp_packet(0xFA)},
                      WireCase{"SdUpperBitsIgnored", write_lamps_sd, 0xFFFFFF00, dragon_lamp_packet(0x00)},
                      WireCase{"HdAll", write_lamps_hd, 0xFFFFFFFF, dragon_lamp_packet(0x0F)},
                      WireCase{"HdBit0", write_lamps_hd, 0x00000001, dragon_lamp_packet(0x05)},
                      WireCase{"HdIgnoresBits2To7", write_lamps_hd, 0x000000FC, dragon_lamp_packet(0x00)},
                      WireCase{"OverrideAll", write_lamps_hd_override, 0xFFFFFFFF, dragon_lamp_packet(0xFF)},
                      WireCase{"OverrideBit0", write_lamps_hd_override, 0x00000001, dragon_lamp_packet(0x85)},
                      WireCase{"OverrideBit1", write_lamps_hd_override, 0x00000002, dragon_lamp_packet(0x2A)},
                      WireCase{"OverrideBit2", write_lamps_hd_override, 0x00000004, dragon_lamp_packet(0x40)},
                      WireCase{"OverrideBit3", write_lamps_hd_override, 0x00000008, dragon_lamp_packet(0x10)},
                      WireCase{"OverrideIgnoresBits4To7", write_lamps_hd_override, 0x000000F0,
                               dragon_lamp_packet(0x00)},
                      WireCase{"P2ioNone", write_lamps_p2io, 0x00000000, p2io_lamp_packet(0xF3)},
                      WireCase{"P2ioAllItTakes", write_lamps_p2io, 0x000000F3, p2io_lamp_packet(0x00)},
                      WireCase{"P2ioBit0", write_lamps_p2io, 0x00000001, p2io_lamp_packet(0xF2)},
                      WireCase{"P2ioUpperBitsIgnored", write_lamps_p2io, 0xFFFFFF00, p2io_lamp_packet(0xF3)},
                      WireCase{"P2ioHdNone", write_lamps_p2io_hd, 0x00000000, p2io_lamp_packet(0xF3)},
                      WireCase{"P2ioHdBit0", write_lamps_p2io_hd, 0x00000001, p2io_lamp_packet(0x71)},
                      WireCase{"P2ioHdBit1", write_lamps_p2io_hd, 0x00000002, p2io_lamp_packet(0xD2)},
                      WireCase{"P2ioHdLowNibble", write_lamps_p2io_hd, 0x0000000F, p2io_lamp_packet(0x00)},
                      WireCase{"P2ioHdIgnoresBits4To7", write_lamps_p2io_hd, 0x000000F0, p2io_lamp_packet(0xF3)}),
    [](const auto &info) { return std::string(info.param.name); });

// --- No board open ----------------------------------------------------------

struct DisconnectedCase {
    const char *name;
    LampWriter writer;
    const char *tag;
    bool owns_override;
};

class LampDisconnected : public CabinetTest, public ::testing::WithParamInterface<DisconnectedCase> {};

TEST_P(LampDisconnected, WarnsOnceWithItsTagAndStillStoresTheWord)
{
    ASSERT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    clear_log();

    GetParam().writer(0x21);
    EXPECT_EQ(logged(), std::vector<LogLine>{disconnected_line(GetParam().tag)});
    EXPECT_EQ(last_p3io_word.load(), 0x21u);
    // The override writers decide bit 14 all the same.
    EXPECT_EQ(extio_override.load(), !GetParam().owns_override);
}

INSTANTIATE_TEST_SUITE_P(LampWriters, LampDisconnected,
                         ::testing::Values(DisconnectedCase{"Sd", write_lamps_sd, p3io_lights_tag, false},
                                           DisconnectedCase{"Hd", write_lamps_hd, p3io_lights_tag, false},
                                           DisconnectedCase{"HdOverride", write_lamps_hd_override, p3io_lights_tag,
                                                            true},
                                           DisconnectedCase{"P2io", write_lamps_p2io, p2io_lights_tag, false},
                                           DisconnectedCase{"P2ioHd", write_lamps_p2io_hd, p2io_lights_tag, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- detect_lamps on a Dragon board -----------------------------------------

struct VariantCase {
    const char *name;
    std::optional<std::string> hd_variant; // nullopt: the file has no line for it
    LampWriter expected;
    std::uint32_t next_word;
    std::uint8_t lamps;
};

class LampHdVariant : public CabinetTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(LampHdVariant, HdWordPicksTheWriterAndIsNotItselfSent)
{
    const VariantCase &c = GetParam();
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    write_settings(c.hd_variant);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.clear_events();

    clear_log();
    kiv_io_set_lights_p3io(0x31);
    EXPECT_EQ(logged(), std::vector<LogLine>{detecting_lights_line()});
    EXPECT_EQ(lamp_writer.load(), &detect_lamps);
    EXPECT_FALSE(lamps_detected.load());

    clear_log();
    kiv_io_set_lights_p3io(0x08);
    EXPECT_EQ(logged(), (std::vector<LogLine>{detecting_lights_line(), detected_hd_line()}));
    EXPECT_EQ(lamp_writer.load(), c.expected);
    EXPECT_TRUE(lamps_detected.load());
    EXPECT_TRUE(hd_cabinet.load());
    EXPECT_TRUE(lamp_packets(board).empty());
    EXPECT_EQ(last_p3io_word.load(), 0u);

    kiv_io_set_lights_p3io(c.next_word);
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{dragon_lamp_packet(c.lamps)});
    ASSERT_TRUE(board.lamps());
    EXPECT_EQ(board.lamps()->lit, c.lamps);
}

INSTANTIATE_TEST_SUITE_P(LampVariants, LampHdVariant,
                         ::testing::Values(VariantCase{"Zero", "0", write_lamps_hd, 0xFF, 0x0F},
                                           // Only the first character counts.
                                           VariantCase{"ZeroThenMore", "01", write_lamps_hd, 0xFF, 0x0F},
                                           VariantCase{"One", "1", write_lamps_hd_override, 0x08, 0x10},
                                           VariantCase{"LeadingBlank", " 0", write_lamps_hd_override, 0xFF, 0xFF},
                                           VariantCase{"Missing", std::nullopt, write_lamps_hd_override, 0x04, 0x40}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- What a reconnection keeps ----------------------------------------------

enum class Decision { SdByExtio, Hd };

struct ReconnectCase {
    const char *name;
    Decision before;
    std::uint32_t first_word;
    std::vector<LogLine> first_call_lines;
    LampWriter writer_after;
    bool hd_after;
};

class LampReconnect : public CabinetTest, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(LampReconnect, FirstWordAfterTheReconnection)
{
    const ReconnectCase &c = GetParam();
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    if (c.before == Decision::SdByExtio) {
        clear_log();
        kiv_io_set_lights_extio(0x4000);
        EXPECT_EQ(logged(), std::vector<LogLine>{detected_sd_line()});
        EXPECT_EQ(lamp_writer.load(), &write_lamps_sd);
        kiv_io_set_lights_p3io(0x02);
    } else {
        kiv_io_set_lights_p3io(0x04);
        kiv_io_set_lights_p3io(0x02);
    }

    reconnect(board);
    EXPECT_EQ(lamp_writer.load(), &detect_lamps);
    EXPECT_TRUE(lamps_detected.load());
    EXPECT_EQ(hd_cabinet.load(), c.before == Decision::Hd);
    board.clear_events();

    clear_log();
    kiv_io_set_lights_p3io(c.first_word);
    EXPECT_EQ(logged(), c.first_call_lines);
    EXPECT_EQ(lamp_writer.load(), c.writer_after);
    EXPECT_EQ(hd_cabinet.load(), c.hd_after);
    EXPECT_TRUE(lamps_detected.load());
    // The deciding call sends nothing; the refresh would send the stored word.
    EXPECT_TRUE(lamp_packets(board).empty());
    EXPECT_EQ(last_p3io_word.load(), 0x02u);
}

INSTANTIATE_TEST_SUITE_P(
    LampDecisions, LampReconnect,
    ::testing::Values(ReconnectCase{"SdRestored",
                                    Decision::SdByExtio,
                                    0x01,
                                    {detecting_lights_line(), detected_sd_line()},
                                    write_lamps_sd,
                                    false},
                      ReconnectCase{"SdTurnsHd",
                                    Decision::SdByExtio,
                                    0x04,
                                    {detecting_lights_line(), detected_sd_line(), detected_hd_line()},
                                    write_lamps_hd,
                                    true},
                      // An HD decision waits for the next HD word; the flags hold meanwhile.
                      ReconnectCase{
                          "HdNotRestored", Decision::Hd, 0x01, {detecting_lights_line()}, detect_lamps, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- write_lamps_p2io -------------------------------------------------------

TEST_F(LampCabinet, P2ioHandsOverToHdWithoutSendingTheSwitchingWord)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_p3io(0x31);
    board.clear_events();

    clear_log();
    kiv_io_set_lights_p3io(0x04);
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(lamp_packets(board).empty());
    EXPECT_EQ(lamp_writer.load(), &write_lamps_p2io_hd);
    EXPECT_TRUE(lamps_detected.load());
    EXPECT_TRUE(hd_cabinet.load());
    EXPECT_EQ(last_p3io_word.load(), 0x31u);

    // The first refresh sends the word stored before, through the HD table.
    kiv_io_read_pad();
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{p2io_lamp_packet(0x71)});
    ASSERT_TRUE(board.lamps());
    EXPECT_EQ(board.lamps()->lit, 0x8E);

    // A reconnection starts from the SD-style writer again, flags kept.
    reconnect(board);
    EXPECT_EQ(lamp_writer.load(), &write_lamps_p2io);
    EXPECT_TRUE(hd_cabinet.load());
    board.clear_events();
    kiv_io_set_lights_p3io(0x01);
    EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{p2io_lamp_packet(0xF2)});
}

// --- The refresh ------------------------------------------------------------

TEST_F(LampCabinet, RefreshRunsOnAnsweredCalls1And17And33WithTheStoredWord)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.clear_events();

    std::vector<int> refreshed_in;
    std::vector<sim::Bytes> sent;
    int answered = 0;
    for (int call = 1; answered < 40; ++call) {
        if (call == 10) {
            // This call loses the board and finds it again: it does not count.
            board.script_interrupt_reads({{}, {}, {}});
            ASSERT_EQ(kiv_io_read_pad(), 0u);
            ASSERT_TRUE(lamp_packets(board).empty());
            board.clear_events();
            continue;
        }
        kiv_io_read_pad();
        ++answered;
        const std::vector<sim::Bytes> packets = lamp_packets(board);
        board.clear_events();
        if (!packets.empty()) {
            refreshed_in.push_back(answered);
            sent.insert(sent.end(), packets.begin(), packets.end());
        }
        if (answered == 1) {
            kiv_io_set_lights_p3io(0x31);
            board.clear_events();
        }
    }
    EXPECT_EQ(refreshed_in, (std::vector<int>{1, 17, 33}));
    // Nothing stored yet at the first; then the host's word.
    EXPECT_EQ(sent, (std::vector<sim::Bytes>{p2io_lamp_packet(0xF3), p2io_lamp_packet(0xC2), p2io_lamp_packet(0xC2)}));
}

// A poll run on its own thread, so that one that waits for a lock held below
// fails the test instead of hanging it.
std::uint32_t poll_in_time(const char *what)
{
    return finishes_in_time([] { return kiv_io_read_pad(); }, what);
}

// Another host thread inside a lamp command, an EXTIO frame or an exchange:
// it holds the lock until told to let go.
class LockHolder {
public:
    explicit LockHolder(CRITICAL_SECTION &lock)
        : thread_([this, &lock] {
              EnterCriticalSection(&lock);
              held_.set_value();
              release_.get_future().wait();
              LeaveCriticalSection(&lock);
          })
    {
        held_.get_future().wait();
    }
    void release()
    {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

struct BusyCase {
    const char *name;
    bool hd; // the HD writer, whose override step enters extio_lock and override_lock
    CRITICAL_SECTION *lock;
    bool put_off;
};

// put_off: the refresh needs this lock and goes out later. An SD writer
// needs no EXTIO lock; the HD writer's EXTIO step does, and while it is busy
// the lamp command goes out alone.
const BusyCase busy_cases[] = {
    {"SdLampCommand", false, &lamp_lock, true},  {"SdExchange", false, &exchange_lock, true},
    {"SdExtioFrame", false, &extio_lock, false}, {"SdOverride", false, &override_lock, false},
    {"HdLampCommand", true, &lamp_lock, true},   {"HdExchange", true, &exchange_lock, true},
    {"HdExtioFrame", true, &extio_lock, false},  {"HdOverride", true, &override_lock, false},
};

class RefreshWhileBusy : public CabinetTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(RefreshWhileBusy, PollDoesNotWaitAndTheRefreshGoesOutOnceNothingIsInTheWay)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    if (GetParam().hd) {
        kiv_io_set_lights_p3io(0x0C); // the HD signature hands over to the HD writer
        ASSERT_EQ(lamp_writer.load(), &write_lamps_p2io_hd);
    }
    board.clear_events();
    const std::uint32_t host_word = GetParam().hd ? 0x0D : 0x31;
    kiv_io_set_lights_p3io(host_word);
    const std::vector<sim::Bytes> from_host = lamp_packets(board);
    ASSERT_EQ(from_host.size(), 1u);
    board.clear_events();

    // The first answered poll is due to refresh while the lock is held.
    LockHolder holder(*GetParam().lock);
    const std::uint32_t word = poll_in_time("the poll, while the lock is held");
    const std::vector<sim::Bytes> during = lamp_packets(board);
    holder.release();
    EXPECT_EQ(word, 0x10000u);
    EXPECT_EQ(during, GetParam().put_off ? std::vector<sim::Bytes>{} : from_host);

    // Put off, not dropped: the next answered poll sends it, and the period
    // runs on from there.
    std::vector<int> refreshed_in;
    for (int answered = 2; answered <= 34; ++answered) {
        board.clear_events();
        poll_in_time("the poll");
        const std::vector<sim::Bytes> packets = lamp_packets(board);
        if (!packets.empty()) {
            EXPECT_EQ(packets, from_host);
            refreshed_in.push_back(answered);
        }
    }
    const std::vector<int> expected = GetParam().put_off ? std::vector<int>{2, 18, 34} : std::vector<int>{17, 33};
    EXPECT_EQ(refreshed_in, expected);
}

INSTANTIATE_TEST_SUITE_P(Locks, RefreshWhileBusy, ::testing::ValuesIn(busy_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A host thread that keeps changing its EXTIO word holds extio_lock nearly
// all the time on P2IO (each frame waits 36 ms in the pass-through): the
// refresh still reaches the board. The SD writer needs no EXTIO lock; the HD
// writer's EXTIO step does, and the refresh sends its lamp command without it
// (it used to be put off for as long as the frames kept coming).
class RefreshUnderExtioTraffic : public CabinetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefreshUnderExtioTraffic, ReachesTheBoardWhileEveryEXTIOWordGoesThroughThePassThrough)
{
    const bool hd = GetParam();
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    if (hd) {
        kiv_io_set_lights_p3io(0x0C); // the HD signature hands over to the HD writer
        ASSERT_EQ(lamp_writer.load(), &write_lamps_p2io_hd);
    }
    board.clear_events();
    kiv_io_set_lights_p3io(hd ? 0x0D : 0x31);
    const std::vector<sim::Bytes> from_host = lamp_packets(board);
    ASSERT_EQ(from_host.size(), 1u);

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread extio_host([&] {
        for (std::uint32_t n = 0; !stop.load(); ++n) {
            kiv_io_set_lights_extio((n & 1) ? 0x10u << 24 : 0x20u << 24);
            frames.fetch_add(1);
        }
    });
    // The writer is under way once its first frame is through.
    EXPECT_TRUE(wait_until([&] { return frames.load() > 0; }, std::chrono::seconds(30)));
    board.clear_events();

    std::vector<sim::Bytes> refreshes;
    for (int answered = 1; answered <= 48; ++answered) {
        kiv_io_read_pad();
        const std::vector<sim::Bytes> packets = lamp_packets(board);
        refreshes.insert(refreshes.end(), packets.begin(), packets.end());
        board.clear_events();
    }
    stop.store(true);
    extio_host.join();
    EXPECT_GT(frames.load(), 1);
    // Three are due; one put off behind a pass-through exchange still comes.
    EXPECT_GE(refreshes.size(), 2u);
    for (const sim::Bytes &packet : refreshes)
        EXPECT_EQ(packet, from_host[0]);
}

INSTANTIATE_TEST_SUITE_P(Cabinets, RefreshUnderExtioTraffic, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Hd" : "Sd"); });

// The HD writer's EXTIO step takes override_lock and extio_lock again inside
// the refresh, which already holds them: the entries nest.
TEST_F(LampCabinet, RefreshThroughTheHdWriterGoesOut)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_p3io(0x0C); // the HD signature hands over to the HD writer
    ASSERT_EQ(lamp_writer.load(), &write_lamps_p2io_hd);
    board.clear_events();
    kiv_io_set_lights_p3io(0x0D);
    const std::vector<sim::Bytes> from_host = lamp_packets(board);
    ASSERT_EQ(from_host.size(), 1u);
    board.clear_events();

    poll_in_time("the poll, whose refresh takes the HD writer's locks again");
    EXPECT_EQ(lamp_packets(board), from_host);
}

} // namespace
