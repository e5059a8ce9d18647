// The EXTIO lamp board on a COM port under Wine: the library's port (COM5)
// and the board's (COM6) are the two ends of a null-modem cable that
// com_peer.py lays between two ptys.
#include <gtest/gtest.h>

#include <cstdlib>

#include "COM/serial.h"
#include "extio_com.h"

namespace {

constexpr const char *library_port = "COM5";
constexpr const char *board_port = "COM6";
const serial::PortTimeouts extio_limits{0xFFFFFFFFu, 100, 0, 100, 0};

class ExtioCable : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KIVIO_COM_PEER_LOG") == nullptr)
            GTEST_SKIP() << "needs com_peer.py laying the cable between " << library_port << " and " << board_port;
    }
};

TEST_F(ExtioCable, BoardTakesAFrameAndAnswersIt)
{
    sim::ExtioComBoard board(board_port);
    serial::Serial port(library_port, extio_limits);
    port.changeBaudRate(38400);
    // Word bits 14, 19 and 30.
    const std::uint8_t frame[4] = {0xC0, 0x08, 0x40, 0x08};
    ASSERT_EQ(port.write(frame, sizeof frame), 4u);
    ASSERT_TRUE(board.wait_for_frames(1));
    // The answer crosses the cable on the peer's time: each read waits the
    // port's 100 ms, and as many are made as a loaded machine may need.
    std::uint8_t answer = 0;
    std::size_t got = 0;
    for (int attempt = 0; attempt < 50 && got == 0; ++attempt)
        got = port.read(&answer, 1);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(answer, sim::ExtioBoardModel::ack);
    EXPECT_EQ(board.lamps(), std::optional<std::uint32_t>(1u << 14 | 1u << 19 | 1u << 30));
}

} // namespace
