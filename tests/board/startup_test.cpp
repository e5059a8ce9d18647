// The start-up sequence of Dragon and Chimera boards: the packets, their
// pauses, the flush read, and its place in every detection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board/startup.h"
#include "board_link_fixture.h"
#include "kivio.h"

namespace {
using Bytes = sim::Bytes;
using Kind = sim::Event::Kind;
using namespace std::chrono_literals;

// The rows as the board must see them, written out apart from the table:
// length byte, sequence byte, and the bytes behind it.
std::vector<Bytes> expected_rows()
{
    auto row = [](std::uint8_t length, std::uint8_t sequence, Bytes rest) {
        Bytes packet(std::size_t{length} + 2, 0x00);
        packet[0] = 0xAA;
        packet[1] = length;
        packet[2] = sequence;
        for (std::size_t i = 0; i < rest.size(); ++i)
            packet[3 + i] = rest[i];
        return packet;
    };
    std::vector<Bytes> rows = {
        row(0x02, 0x00, {0x01}), row(0x02, 0x00, {0x2F}), row(0x03, 0x01, {0x27, 0x01}),
        row(0x02, 0x02, {0x31}), row(0x02, 0x03, {0x01}), row(0x03, 0x04, {0x27, 0x00}),
    };
    for (std::uint8_t sequence = 0x05; sequence <= 0x09; ++sequence)
        rows.push_back(row(0x2B, sequence, {0x25, 0x10}));
    for (std::uint8_t sequence = 0x0A; sequence <= 0x0E; ++sequence)
        rows.push_back(row(0x2B, sequence, {0x25}));
    for (const Bytes &tail : std::vector<Bytes>{
             {0x0F, 0x05, 0x00}, {0x00, 0x2B, 0x01}, {0x01, 0x29, 0x05}, {0x02, 0x05, 0x30}, {0x03, 0x27, 0x00}})
        rows.push_back(row(0x03, tail[0], {tail[1], tail[2]}));
    return rows;
}

std::vector<LogLine> sequence_lines()
{
    std::vector<LogLine> lines;
    for (int r = 1; r <= 21; ++r)
        lines.push_back({"info", "zorvane", "Sending watchdog and initialize packets " + std::to_string(r) + "/21"});
    lines.push_back({"info", "zorvane flush bulk", "Python23IO Flushing Read buffer. Expect it to give up"});
    lines.push_back(bulk_line("Python23IO must have given up sending data we need (0/3 bytes)"));
    return lines;
}

std::size_t times_sent(const sim::Board &board, const Bytes &packet)
{
    std::size_t times = 0;
    for (const Bytes &sent : board.packets())
        times += sent == packet ? 1 : 0;
    return times;
}

class Startup : public BoardLinkTest {};

TEST_F(Startup, SendsTheTableWithAPauseAfterEachRowThenFlushes)
{
    sim::Board &board = open(sim::Model::Dragon);
    run_startup_sequence();

    const std::vector<Bytes> rows = expected_rows();
    EXPECT_EQ(board.packets(), rows);
    // No byte needs escaping: the wire carries the rows as they stand.
    const auto writes = board.events(Kind::BulkOut);
    ASSERT_EQ(writes.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(writes[r].bytes, rows[r]) << "row " << r + 1;
    EXPECT_EQ(logged(), sequence_lines());

    // Each row's reply is read at once, then 100 ms pass before the next row
    // or, after the last, before the flush read's two empty reads.
    const auto reads = board.events(Kind::BulkIn);
    ASSERT_EQ(reads.size(), rows.size() + 2);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto next = r + 1 < rows.size() ? writes[r + 1].at : reads[rows.size()].at;
        EXPECT_GE(next - reads[r].at, 100ms) << "after row " << r + 1;
    }
    EXPECT_TRUE(reads[rows.size()].bytes.empty());

    // The flush keeps its count only; the buffer still holds row 21's reply.
    EXPECT_EQ(response_length.load(), 0);
    EXPECT_EQ(response_bytes(5), (Bytes{0xAA, 0x03, 0x03, 0x27, 0x00}));
    EXPECT_EQ(sequence_counter.load(), 3);

    // Numbering goes on from the table's last number and wraps after 15.
    board.clear_events();
    for (int i = 0; i < 13; ++i) {
        std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
        ASSERT_TRUE(send_command(packet, false, false));
    }
    std::vector<std::uint8_t> numbers;
    for (const Bytes &packet : board.packets())
        numbers.push_back(packet[2]);
    EXPECT_EQ(numbers, (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}));
}

TEST_F(Startup, GoesThroughEveryRowWithoutABoard)
{
    run_startup_sequence();
    EXPECT_EQ(logged(), sequence_lines());
    EXPECT_EQ(sequence_counter.load(), 0) << "nothing was sent";
    EXPECT_EQ(response_length.load(), 0);
}

// Through kiv_io_init, which creates the locks and runs the detection.
class StartupDetection : public ::testing::Test {
protected:
    void SetUp() override { capture_log(); }
    sim::Cabinet cabinet;
};

class StartupAtDetection : public StartupDetection, public ::testing::WithParamInterface<sim::Model> {};

TEST_P(StartupAtDetection, RunsUnderLampLock)
{
    sim::Board &board = cabinet.plug(GetParam());
    // A lamp command waits for lamp_lock; it must not get in before the
    // sequence and its flush are over.
    std::atomic<bool> done{false};
    std::size_t packets_when_let_in = 0;
    bool flushed_when_let_in = false;
    std::thread lamp([&] {
        while (board.packets().empty() && !done.load())
            std::this_thread::sleep_for(1ms);
        SectionGuard lamps(lamp_lock);
        packets_when_let_in = board.packets().size();
        flushed_when_let_in = board.events(Kind::BulkIn).size() == 23;
    });
    EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    done.store(true);
    lamp.join();

    EXPECT_EQ(packets_when_let_in, 21u);
    EXPECT_TRUE(flushed_when_let_in);
    const std::vector<Bytes> rows = expected_rows();
    const std::vector<Bytes> sent = board.packets();
    ASSERT_GE(sent.size(), rows.size());
    EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 21), rows);
}

INSTANTIATE_TEST_SUITE_P(StartupModels, StartupAtDetection, ::testing::Values(sim::Model::Dragon, sim::Model::Chimera),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

TEST_F(StartupDetection, RunsAgainAtAReconnect)
{
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    const Bytes first_row = {0xAA, 0x02, 0x00, 0x01};
    EXPECT_EQ(times_sent(board, first_row), 1u);

    cabinet.unplug(board);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(usb_handle.load(), nullptr);
    cabinet.replug(board);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_NE(usb_handle.load(), nullptr);
    EXPECT_EQ(times_sent(board, first_row), 2u);
    EXPECT_EQ(times_sent(board, {0xAA, 0x03, 0x03, 0x27, 0x00}), 2u);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    ASSERT_TRUE(send_command(packet, false, false));
    EXPECT_EQ(packet[2], 4);
}

TEST_F(StartupDetection, IsNotSentToAP2ioBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(times_sent(board, {0xAA, 0x02, 0x00, 0x01}), 0u);
    for (const LogLine &line : logged())
        EXPECT_EQ(line.text.find("Sending watchdog"), std::string::npos) << line;
    EXPECT_TRUE(logged("zorvane flush bulk").empty());
}
} // namespace
