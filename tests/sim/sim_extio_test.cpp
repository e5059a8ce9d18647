// The simulated EXTIO lamp board that the transport tests stand on: on a
// pseudo-terminal, and behind the P2IO board's pass-through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "extio_board.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The library's end of the line, opened raw as the library leaves it.
class LineEnd {
public:
    // O_NONBLOCK makes a write to a full line come back short or fail instead of blocking, which
    // the stall test counts on. O_NOCTTY keeps the pty from becoming the controlling terminal.
    explicit LineEnd(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (fd_ < 0)
            return;
        termios line{};
        tcgetattr(fd_, &line);
        // Raw mode stops the terminal layer from echoing or translating bytes, so binary frames
        // and answers pass unchanged.
        cfmakeraw(&line);
        tcsetattr(fd_, TCSANOW, &line);
    }
    ~LineEnd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    ssize_t send(const Bytes &bytes) const { return write(fd_, bytes.data(), bytes.size()); }
    // What came back within the limit.
    Bytes answers(std::size_t expected, int limit_ms = 2000) const
    {
        Bytes got;
        while (got.size() < expected) {
            pollfd entry{fd_, POLLIN, 0};
            // The limit runs afresh for each byte, so answers(3) can wait up to three times
            // limit_ms. A time-out ends the loop and the bytes gathered so far are returned.
            if (poll(&entry, 1, limit_ms) != 1)
                break;
            std::uint8_t byte;
            if (read(fd_, &byte, 1) != 1)
                break;
            got.push_back(byte);
        }
        return got;
    }

private:
    int fd_;
};

constexpr std::uint8_t ack = sim::ExtioBoardModel::ack;
constexpr std::uint8_t nak = sim::ExtioBoardModel::nak;

// A frame is four bytes: the first has its top bit set, and the last is the low seven bits of the
// sum of the other three. 0x80 + 0x08 + 0x40 = 0xC8 gives 0x48. The second frame sums to 0x00 but
// carries 0x01. The 0xF8 has its top bit set, so it starts a new frame and cuts off the 0x80 0x08
// before it.
TEST(SimExtioBoard, TakesFramesChecksThemAndAnswersEach)
{
    sim::ExtioBoard board;
    LineEnd line(board.path());
    ASSERT_TRUE(line.is_open());

    // Noise before the first frame, a good frame, one with a wrong sum, a
    // frame cut short by the next, and a good one lighting everything.
    ASSERT_EQ(line.send({0x12, 0x80, 0x08, 0x40, 0x48, 0x80, 0x00, 0x00, 0x01, 0x80, 0x08, 0xF8, 0x78, 0x40, 0x30}),
              15);
    EXPECT_EQ(line.answers(3), (Bytes{ack, nak, ack}));
    ASSERT_TRUE(board.wait_for_frames(3));
    const auto frames = board.frames();
    ASSERT_EQ(frames.size(), 3u) << testing::PrintToString(board.model().received());
    EXPECT_EQ(frames[0].bytes, (sim::ExtioBytes{0x80, 0x08, 0x40, 0x48}));
    EXPECT_TRUE(frames[0].checksum_ok);
    EXPECT_FALSE(frames[1].checksum_ok);
    EXPECT_EQ(frames[2].bytes, (sim::ExtioBytes{0xF8, 0x78, 0x40, 0x30}));
    EXPECT_EQ(board.model().noise(), 3u) << "the stray byte and the cut frame's two";
    // The last frame's first three bytes, less the top bit of the first, fill the word from the
    // top: 0x78, 0x78, 0x40, then an empty low byte. Lamp numbers are bit numbers, so that 0x40 is
    // lamp 14.
    EXPECT_EQ(board.lamps(), 0x78784000u);
    EXPECT_EQ(sim::lit_lamps(*board.lamps()), (std::vector<int>{14, 19, 20, 21, 22, 27, 28, 29, 30}));
}

// A long replay's lamp traffic: the model counts every frame and keeps the
// latest, so its memory stays what it is after a few thousand.
TEST(SimExtioModel, KeepsTheLatestFramesAndCountsThemAll)
{
    sim::ExtioBoardModel model;
    constexpr std::size_t sent = 3 * sim::ExtioBoardModel::kept_frames + 5;
    for (std::size_t i = 0; i < sent; ++i) {
        const std::uint8_t lit = i % 2 == 0 ? 0x08 : 0x00;
        const std::uint8_t frame[4] = {0x80, lit, 0x00, static_cast<std::uint8_t>((0x80 + lit) & 0x7F)};
        ASSERT_EQ(model.take(frame, sizeof frame), (Bytes{ack}));
    }
    EXPECT_EQ(model.frame_count(), sent);
    const auto frames = model.frames();
    ASSERT_EQ(frames.size(), sim::ExtioBoardModel::kept_frames);
    EXPECT_EQ(frames.back().bytes, (sim::ExtioBytes{0x80, 0x08, 0x00, 0x08})) << "the last one sent lit a lamp";
    EXPECT_EQ(model.last_frame()->bytes, frames.back().bytes);
    EXPECT_EQ(model.received().size(), 4 * sim::ExtioBoardModel::kept_frames);
    EXPECT_EQ(model.lamps(), 0x00080000u) << "bit 19";
    model.clear();
    EXPECT_EQ(model.frame_count(), 0u);
    EXPECT_FALSE(model.last_frame());
}

TEST(SimExtioBoard, SilentBoardRecordsButNeverAnswers)
{
    sim::ExtioBoard board;
    LineEnd line(board.path());
    board.set_silent(true);
    line.send({0x80, 0x00, 0x00, 0x00});
    // Waiting for the frame first proves that it arrived, so the missing answer is silence and not
    // a late frame. Its sum is right, so it would otherwise be acknowledged.
    ASSERT_TRUE(board.wait_for_frames(1));
    EXPECT_TRUE(line.answers(1, 200).empty());
}

TEST(SimExtioBoard, StalledBoardTakesPartOfAFrameThenLeavesWritesShort)
{
    sim::ExtioBoard board;
    LineEnd line(board.path());
    board.stall(2);
    EXPECT_EQ(line.send({0x80, 0x08, 0x00, 0x08}), 4) << "the line still has room for this one";
    ASSERT_TRUE(board.wait_stalled());
    EXPECT_TRUE(board.frames().empty());
    EXPECT_EQ(board.model().received(), (Bytes{0x80, 0x08}));
    // With the board stalled, the line no longer has room for a whole frame. A failed write, -1,
    // passes this check as well.
    EXPECT_LT(line.send({0x80, 0x00, 0x00, 0x00}), 4);

    EXPECT_LT(line.send({0x80}), 1) << "no room for a single byte either";

    board.take_again();
    EXPECT_EQ(line.send({0x80, 0x00, 0x40, 0x40}), 4);
    ASSERT_TRUE(board.wait_for_frames(1));
    EXPECT_EQ(board.frames().back().bytes, (sim::ExtioBytes{0x80, 0x00, 0x40, 0x40}));
    EXPECT_EQ(board.model().received(), (Bytes{0x80, 0x08, 0x80, 0x00, 0x40, 0x40}))
        << "the rest of the first frame, left on the line, was dropped";
}

TEST(SimExtioBoard, HangUpFailsTheLineAndAFreshPtyTakesItsPath)
{
    const std::string link = std::filesystem::temp_directory_path() / ("kivio-extio-" + std::to_string(getpid()));
    sim::ExtioBoard board(link);
    EXPECT_EQ(board.path(), link);
    {
        LineEnd line(link);
        ASSERT_TRUE(line.is_open());
        EXPECT_EQ(board.opens().size(), 1u) << "an open through the link is one of the pty";
        board.hang_up();
        EXPECT_LT(line.send({0x80, 0x00, 0x00, 0x00}), 0);
    }
    EXPECT_FALSE(LineEnd(link).is_open());

    board.plug_in();
    EXPECT_TRUE(board.opens().empty()) << "the count starts again with the fresh pty";
    LineEnd line(link);
    ASSERT_TRUE(line.is_open());
    ASSERT_EQ(board.opens().size(), 1u);
    line.send({0x80, 0x00, 0x40, 0x40});
    EXPECT_EQ(line.answers(1), Bytes{ack});
    EXPECT_EQ(std::filesystem::read_symlink(link), board.device());
    {
        // Opened and closed at once while the other end stays open, so the one close waited for is
        // this one's, and the opens come to two.
        LineEnd second(link);
    }
    EXPECT_TRUE(board.wait_for_closes(1));
    EXPECT_EQ(board.opens().size(), 2u);
}

// The P2IO board's pass-through, driven with the packets it takes off the wire.
class SimPassThrough : public ::testing::Test {
protected:
    sim::Bytes command(std::uint8_t code, const sim::Bytes &payload)
    {
        sim::Bytes packet(4 + payload.size());
        packet[0] = 0xAA;
        // Counts the bytes after itself: sequence, code and payload. Six payload bytes give 8.
        packet[1] = static_cast<std::uint8_t>(2 + payload.size());
        // Raised before use, so after a call the field still holds that packet's number, which the
        // expected replies repeat. It wraps from 255 to 0.
        packet[2] = ++sequence;
        packet[3] = code;
        std::copy(payload.begin(), payload.end(), packet.begin() + 4);
        board.on_bulk_out(sim::Board::escape(packet));
        std::optional<sim::Bytes> reply = board.take_in(0x81, 64);
        return reply ? sim::Board::unescape(*reply) : sim::Bytes{};
    }

    static sim::BoardConfig p2io()
    {
        sim::BoardConfig config;
        config.model = sim::Model::P2IO;
        return config;
    }

    sim::Board board{p2io()};
    std::uint8_t sequence = 0;
};

TEST_F(SimPassThrough, ForwardsFramesOnlyWhileOpenAndReturnsTheAnswers)
{
    command(0x3A, {0x00, 0x04, 0x80, 0x08, 0x00, 0x08});
    EXPECT_TRUE(board.pass_through().frames().empty()) << "not open before 0x38";

    command(0x38, {0x00, 0x00, 0x03});
    ASSERT_TRUE(board.pass_through_open());
    command(0x3A, {0x00, 0x04, 0x80, 0x08, 0x00, 0x08});
    // The same frame with 0x00 where the sum is 0x08, so that it draws the nak expected below.
    command(0x3A, {0x00, 0x04, 0x80, 0x08, 0x00, 0x00});
    EXPECT_EQ(board.pass_through().frame_count(), 2u);
    EXPECT_EQ(board.pass_through().lamps(), 0x80000u);

    const sim::Bytes answered = command(0x3B, {0x00, 0x40});
    // Length 0x05 covers the sequence, the code, the count 0x02 and the two answers. Reading takes
    // the answers away, so the next 0x3B returns a count of zero.
    EXPECT_EQ(answered, (sim::Bytes{0xAA, 0x05, sequence, 0x3B, 0x02, ack, nak}));
    const sim::Bytes nothing_more = command(0x3B, {0x00, 0x40});
    EXPECT_EQ(nothing_more, (sim::Bytes{0xAA, 0x03, sequence, 0x3B, 0x00}));

    board.on_reset();
    EXPECT_FALSE(board.pass_through_open());
    command(0x3A, {0x00, 0x04, 0x80, 0x00, 0x40, 0x40});
    // Still two: the reset closed the pass-through, so the frame sent after it was not forwarded,
    // while the earlier record was kept.
    EXPECT_EQ(board.pass_through().frame_count(), 2u);
}

} // namespace
