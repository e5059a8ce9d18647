// The start-up sequence of Dragon and Chimera boards on its own: the packets,
// their pauses, the flush read, and the numbering that goes on from it.
#include <gtest/gtest.h>

#include <chrono>

#include "board/startup.h"
#include "cabinet_test.h"
#include "startup_rows.h"

namespace {
using Bytes = sim::Bytes;
using Kind = sim::Event::Kind;
using namespace std::chrono_literals;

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
    EXPECT_EQ(logged(), startup_lines());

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
    EXPECT_EQ(sequence_counter, 3);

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
    EXPECT_EQ(logged(), startup_lines());
    EXPECT_EQ(sequence_counter, 0) << "nothing was sent";
    EXPECT_EQ(response_length.load(), 0);
}

} // namespace
