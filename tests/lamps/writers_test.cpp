// Host threads that write at once, seen from the wire: a lamp command never
// gets in among the packets of a board's start-up sequence, an EXTIO frame's
// two pass-through commands are never split by another frame's, and the last
// word set is the last one on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "cabinet_test.h"
#include "in_time.h"
#include "kivio.h"
#include "lamps/extio.h"

namespace {
using namespace std::chrono_literals;

// A packet as hex bytes, so that a failure shows the order on the wire.
std::string hex(const sim::Bytes &packet)
{
    std::string text;
    for (std::uint8_t byte : packet) {
        char digits[4];
        std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
        text += digits;
    }
    return text;
}

class ConcurrentWriters : public CabinetTest {};
class ConcurrentLampWriters : public CabinetTest, public ::testing::WithParamInterface<sim::Model> {};

// A reconnection sends the start-up sequence (21 packets, 100 ms apart, then
// a flush) with lamp commands kept out: a host lamp thread that writes all
// the while gets none of its commands in before the sequence is over.
TEST_P(ConcurrentLampWriters, CommandsWaitForTheStartUpSequenceOfAReconnection)
{
    sim::Board &board = start(GetParam());
    // EXTIO bit 14 decides for SD lamps, which a reconnection keeps: from its
    // second word on, the host's words go out through the SD writer.
    kiv_io_set_lights_extio(0x4000);
    board.clear_events();

    // Two words of known lamp bytes, in turns.
    const std::map<std::uint32_t, std::uint8_t> lamp_byte = {{0x01, 0x05}, {0xF2, 0xFA}};
    const sim::Bytes first_row = {0xAA, 0x02, 0x00, 0x01};
    std::atomic<bool> reconnected{false};
    std::atomic<std::uint32_t> last_word{0};
    std::thread host_lamps([&] {
        EXPECT_TRUE(wait_until([&] { return !board.packets().empty(); }));
        for (int n = 0; !reconnected.load(); ++n) {
            const std::uint32_t word = n % 2 == 0 ? 0x01 : 0xF2;
            kiv_io_set_lights_p3io(word);
            last_word.store(word);
            std::this_thread::sleep_for(10ms);
        }
    });
    board.script_interrupt_reads({{}, {}, {}});
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    reconnected.store(true);
    host_lamps.join();
    ASSERT_NE(usb_handle.load(), nullptr);

    const std::vector<sim::Event> written = board.events(sim::Event::Kind::BulkOut);
    ASSERT_GT(written.size(), 21u);
    EXPECT_EQ(sim::Board::unescape(written[0].bytes), first_row);
    // Where each lamp command stands on the wire: none among the first 21,
    // and none before the last row's pause and the flush were over.
    std::vector<std::size_t> lamp_commands;
    std::vector<std::size_t> too_early;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const sim::Bytes packet = sim::Board::unescape(written[i].bytes);
        if (packet.size() < 4 || packet[3] != lamp_command)
            continue;
        lamp_commands.push_back(i);
        if (i < 21 || written[i].at - written[20].at < 100ms)
            too_early.push_back(i);
    }
    EXPECT_FALSE(lamp_commands.empty());
    EXPECT_EQ(too_early, std::vector<std::size_t>{}) << "lamp commands among the start-up packets, at these places";
    const std::vector<sim::Bytes> lamps = lamp_packets(board);
    ASSERT_FALSE(lamps.empty());
    EXPECT_EQ(lamps.back(), dragon_lamp_packet(lamp_byte.at(last_word.load()))) << "the last word set is the last sent";
}

INSTANTIATE_TEST_SUITE_P(StartupModels, ConcurrentLampWriters,
                         ::testing::Values(sim::Model::Dragon, sim::Model::Chimera),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

// Through the P2IO pass-through a frame is a 0x3A command, a 36 ms pause and
// a 0x3B command. A board slow to answer keeps the first host thread inside
// its frame while a second thread sets another word: that frame goes out
// whole after the first one, and the board ends on the second word.
TEST_F(ConcurrentWriters, ExtioFramesOfTwoHostThreadsGoThroughThePassThroughOneAfterTheOther)
{
    sim::Board &board = start(sim::Model::P2IO);
    board.delay_replies(200ms);

    auto pass_through_frame = [&] {
        for (const sim::Bytes &packet : board.packets())
            if (packet.size() > 3 && packet[3] == 0x3A)
                return true;
        return false;
    };
    std::thread first([] { kiv_io_set_lights_extio(0x40000000); });
    ASSERT_TRUE(wait_until(pass_through_frame));
    std::thread second([] { kiv_io_set_lights_extio(0x00080000); });
    first.join();
    second.join();

    // Sequence bytes blanked: the exchange numbers them.
    std::vector<std::string> sent;
    for (sim::Bytes packet : board.packets()) {
        packet[2] = 0x00;
        sent.push_back(hex(packet));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "AA 08 00 3A 00 04 C0 00 00 40",
                        "AA 04 00 3B 00 40",
                        "AA 08 00 3A 00 04 80 08 00 08",
                        "AA 04 00 3B 00 40",
                    }));
    EXPECT_EQ(board.pass_through().lamps(), 0x00080000u);
    EXPECT_EQ(last_extio_word.load(), 0x00080000u) << "the word stored is the one on the board";
}

} // namespace
