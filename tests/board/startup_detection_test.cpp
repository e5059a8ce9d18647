// The start-up sequence at every detection of a Dragon or Chimera board,
// under lamp_lock, and never at a P2IO board's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/locks.h"
#include "board/packet.h"
#include "board/usb_link.h"
#include "cabinet_test.h"
#include "kivio.h"
#include "startup_rows.h"

namespace {
using Bytes = sim::Bytes;
using Kind = sim::Event::Kind;
using namespace std::chrono_literals;

// Compares whole packets, sequence byte included, so a row counts only with the number it carries
// in the table.
std::size_t times_sent(const sim::Board &board, const Bytes &packet)
{
    std::size_t times = 0;
    for (const Bytes &sent : board.packets())
        times += sent == packet ? 1 : 0;
    return times;
}

// Through kiv_io_init, which creates the locks and runs the detection.
using StartupDetection = CabinetTest;

class StartupAtDetection : public StartupDetection, public ::testing::WithParamInterface<sim::Model> {};

TEST_P(StartupAtDetection, RunsUnderLampLock)
{
    sim::Board &board = cabinet.plug(GetParam());
    // A lamp command waits for lamp_lock; it must not get in before the
    // sequence and its flush are over.
    std::atomic<bool> done{false};
    // Neither this nor the flag below is atomic: the thread writes them, and the test reads them
    // only after join.
    std::size_t packets_when_let_in = 0;
    bool flushed_when_let_in = false;
    std::thread lamp([&] {
        // Waiting for the first packet keeps the thread off lamp_lock until init has created it
        // and the sequence is running. Checking done as well lets the thread end, and join return,
        // if init sends nothing.
        while (board.packets().empty() && !done.load())
            std::this_thread::sleep_for(1ms);
        SectionGuard lamps(lamp_lock);
        packets_when_let_in = board.packets().size();
        // 21 replies and the two empty reads of the flush make 23.
        flushed_when_let_in = board.events(Kind::BulkIn).size() == 23;
    });
    // An ASSERT here would leave the test with the thread still joinable, and destroying it would
    // end the program.
    EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    done.store(true);
    lamp.join();

    EXPECT_EQ(packets_when_let_in, 21u);
    EXPECT_TRUE(flushed_when_let_in);
    const std::vector<Bytes> rows = expected_rows();
    const std::vector<Bytes> sent = board.packets();
    // Init may send more after the sequence, so only the first 21 packets are compared; fewer
    // would make that range invalid.
    ASSERT_GE(sent.size(), rows.size());
    EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 21), rows);
}

INSTANTIATE_TEST_SUITE_P(StartupModels, StartupAtDetection, ::testing::Values(sim::Model::Dragon, sim::Model::Chimera),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

TEST_F(StartupDetection, RunsAgainAtAReconnect)
{
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // The table has 0x01 again under sequence number 3, so this exact packet occurs once per run.
    const Bytes first_row = {0xAA, 0x02, 0x00, 0x01};
    EXPECT_EQ(times_sent(board, first_row), 1u);

    cabinet.unplug(board);
    // The poll that meets the missing board drops the handle; the next poll after the replug opens
    // the board again and runs the sequence within that call.
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(usb_handle.load(), nullptr);
    cabinet.replug(board);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_NE(usb_handle.load(), nullptr);
    EXPECT_EQ(times_sent(board, first_row), 2u);
    // The last row is there twice too, so the second run went through to its end.
    EXPECT_EQ(times_sent(board, {0xAA, 0x03, 0x03, 0x27, 0x00}), 2u);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    ASSERT_TRUE(send_command(packet, false, false));
    // send_command writes the number into the caller's packet: 4 follows the 3 of the last row.
    EXPECT_EQ(packet[2], 4);
}

TEST_F(StartupDetection, IsNotSentToAP2ioBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(times_sent(board, {0xAA, 0x02, 0x00, 0x01}), 0u);
    for (const LogLine &line : logged())
        EXPECT_EQ(line.text.find("Sending watchdog"), std::string::npos) << line;
    EXPECT_TRUE(logged(flush_tag).empty());
}
} // namespace
