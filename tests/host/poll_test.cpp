// Pad words through kiv_io_read_pad, and what happens when the board goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "board/usb_link.h"
#include "base/board_model.h"
#include "cabinet_test.h"
#include "in_time.h"
#include "kivio.h"
#include "lamps/lamp_state.h"

namespace {
using Bytes = sim::Bytes;
using Kind = sim::Event::Kind;

// One scripted poll: `reads` holds what the successive interrupt reads bring, an empty entry being
// a read without data. The same reads are expected to give `sd_word` or `hd_word` depending on the
// cabinet flag alone. `name` becomes part of the test's name.
struct PadCase {
    const char *name;
    std::vector<Bytes> reads;
    std::uint32_t sd_word;
    std::uint32_t hd_word;
};

// Inputs are active low: bytes 1, 2 and 3 are inverted into bits 23-16, 15-8 and 7-0 of the word.
// In realignsOnLead, 0x7F 0xFF 0xFE inverts to 0x80 0x00 0x01, so HD gives 0x800001, while SD
// drops the low four bits and gives 0x800000. allPressed12 shows the bits that stay 0 even on HD:
// 21, 13 and 7. The lead byte matters only for four-byte packets, where 0x80 starts a frame of
// three; long16IgnoresTail begins with 0x00 and still counts.
const PadCase pad_cases[] = {
    {"released12", {{0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}, 0x000000, 0x000000},
    {"allPressed12", {{0x80, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}, 0xDFDF70, 0xDFDF7F},
    {"long16IgnoresTail",
     {{0x00, 0xFE, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
     0x010000,
     0x01000F},
    {"threePackets", {{0x80, 0xFF, 0xFE, 0xEF}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0x000110, 0x000110},
    {"realignsOnLead",
     {{0x00, 0x00, 0x00, 0x00}, {0x80, 0x7F, 0xFF, 0xFE}, {0, 0, 0, 0}, {0, 0, 0, 0}},
     0x800000,
     0x800001},
    {"wrongLengthsAreSkipped",
     {{0x80, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x80, 0xFB, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
     0x040000,
     0x040000},
    {"emptyReadsBetweenPackets",
     {{}, {0x80, 0xFF, 0xBF, 0xFF}, {}, {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
     0x004000,
     0x004000},
};

// The bool of the pair is the HD flag, so every frame is decoded once as SD and once as HD.
class PadWords : public CabinetTest, public ::testing::WithParamInterface<std::tuple<PadCase, bool>> {};

TEST_P(PadWords, DecodeTheFrame)
{
    const auto &[c, hd] = GetParam();
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Storing the flag directly selects the word's mask without a lamp word having to decide it.
    hd_cabinet.store(hd);
    board.script_interrupt_reads(c.reads);
    EXPECT_EQ(kiv_io_read_pad(), hd ? c.hd_word : c.sd_word);
    // The poll must use up the whole script, skipped and empty reads included, and stop at the
    // read that completes the frame.
    EXPECT_EQ(board.interrupt_reads_served(), c.reads.size());
    EXPECT_NE(usb_handle.load(), nullptr);
}

// Seven frames times two cabinet kinds make 14 tests, with names such as realignsOnLeadHd.
INSTANTIATE_TEST_SUITE_P(Frames, PadWords, ::testing::Combine(::testing::ValuesIn(pad_cases), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Hd" : "Sd");
                         });

class Poll : public CabinetTest {};

TEST_F(Poll, FollowsTheSimulatedPadsInEveryForm)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // The same pads must give the same word however the board cuts up its frame: 0xFE 0x7F 0xEF
    // inverts to 0x01 0x80 0x10. The repeated poll checks that a held pad is reported again, not
    // just its change.
    for (sim::InputForm form : {sim::InputForm::Long12, sim::InputForm::Long16, sim::InputForm::Packets}) {
        board.set_input_form(form);
        board.set_inputs(0xFF, 0xFF, 0xFF);
        EXPECT_EQ(kiv_io_read_pad(), 0u);
        board.set_inputs(0xFE, 0x7F, 0xEF);
        EXPECT_EQ(kiv_io_read_pad(), 0x018010u);
        EXPECT_EQ(kiv_io_read_pad(), 0x018010u);
    }
}

TEST_F(Poll, TwoEmptyReadsInARowAreNotEnoughToGiveUp)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.script_interrupt_reads({{}, {}, {0x80, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(kiv_io_read_pad(), 0x010000u);
    // Eight empty reads in all, but never three in a row: any read with data, even one of a wrong
    // length, starts the count again. Empty reads between the packets must not lose the part of
    // the frame already gathered.
    board.script_interrupt_reads(
        {{}, {}, {1, 2, 3, 4, 5, 6, 7}, {}, {}, {0x80, 0xFF, 0xFE, 0xFE}, {}, {}, {0, 0, 0, 0}, {}, {}, {0, 0, 0, 0}});
    // Byte 2 bit 0 is pad bit 8; bit 0 of byte 3 is an HD input only.
    EXPECT_EQ(kiv_io_read_pad(), 0x000100u);
    // The count runs over both scripts: 3 reads for the first poll and 12 for the second.
    EXPECT_EQ(board.interrupt_reads_served(), 15u);
    EXPECT_NE(usb_handle.load(), nullptr);
}

TEST_F(Poll, ThreeEmptyReadsCloseTheBoardAndDetectAgain)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_inputs(0x00, 0x00, 0x00);
    EXPECT_EQ(kiv_io_read_pad(), 0xDFDF70u);
    // Dropping the events of the start-up and the first poll makes index 0 below the first of the
    // empty reads.
    board.clear_events();
    clear_log();

    board.script_interrupt_reads({{}, {}, {}});
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    const std::vector<sim::Event> events = board.events();
    // Three reads, the interface set back to 0 and the reset; the new detection adds its own
    // events behind these, hence "at least".
    ASSERT_GE(events.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].kind, Kind::InterruptIn);
        EXPECT_TRUE(events[i].bytes.empty());
    }
    EXPECT_EQ(events[3].kind, Kind::SetInterface);
    EXPECT_EQ(events[3].value, 0u);
    EXPECT_EQ(events[4].kind, Kind::Reset);
    // The same call found the board again.
    EXPECT_EQ(logged_first(4),
              (std::vector<LogLine>{no_dragon_line(), no_chimera_line(), board_type_line(2), detected_p2io_line()}));
    EXPECT_NE(usb_handle.load(), nullptr);
    // The poll that gave the board up returned 0 although every pad was held; only the next one
    // reads the pads from the new handle.
    EXPECT_EQ(kiv_io_read_pad(), 0xDFDF70u);
}

TEST_F(Poll, UnpluggedBoardIsGivenUpAndFoundAgainAsAnotherModel)
{
    sim::Board &p2io = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(kiv_io_read_pad(), 0u);

    cabinet.unplug(p2io);
    clear_log();
    // This poll closes the lost board and looks for another at once. Finding none, it must leave
    // no handle and no board type behind.
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(logged(), no_board_lines());
    EXPECT_EQ(usb_handle.load(), nullptr);
    EXPECT_EQ(board_type.load(), BoardType::NoBoard);

    // With no board open the poll makes no read and closes nothing.
    p2io.clear_events();
    clear_log();
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(logged(), no_board_lines());
    EXPECT_TRUE(p2io.events().empty());

    sim::Board &dragon = cabinet.plug(sim::Model::Dragon);
    dragon.set_inputs(0xFF, 0xFE, 0xFF);
    clear_log();
    // A poll that has to detect the board returns 0 even with a pad held, so a new board's first
    // word comes one poll later.
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(logged_first(2), (std::vector<LogLine>{board_type_line(0), detected_dragon_line()}));
    EXPECT_EQ(board_type.load(), BoardType::Dragon);
    EXPECT_EQ(kiv_io_read_pad(), 0x000100u);
}

TEST_F(Poll, ReplugOfTheSameBoardIsFound)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    cabinet.unplug(board);
    // This poll must run before the replug, so that the handle is already gone when the board
    // comes back.
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(usb_handle.load(), nullptr);

    cabinet.replug(board);
    board.set_inputs(0xFF, 0xFF, 0xEF);
    clear_log();
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(board_type.load(), BoardType::P2IO);
    EXPECT_EQ(kiv_io_read_pad(), 0x000010u);
}

// A read waiting when the board is pulled fails, as on a real bus, however
// soon the board is back: the replugged board serves only opens made after
// it, so the poll gives the old handle up and the board is found afresh.
// The unplug lands at a different point of the read each round, hence the
// rounds.
TEST_F(Poll, ReadWaitingAtAnUnplugFailsAndTheReplugIsFoundAfresh)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        board.set_input_form(sim::InputForm::Silent);
        // The count is taken before the poll starts, so the wait below cannot mistake an earlier
        // round's read for this one.
        const std::size_t started = board.in_transfers_started(0x83);
        auto poll = std::async(std::launch::async, [] { return kiv_io_read_pad(); });
        ASSERT_TRUE(wait_until([&] { return board.in_transfers_started(0x83) > started; }))
            << "the poll never began its read";

        cabinet.unplug(board);
        cabinet.replug(board);
        board.set_input_form(sim::InputForm::Long12);
        board.set_inputs(0xFF, 0xFF, 0xEF);
        EXPECT_EQ(poll.get(), 0u);
        // Its detection may have run before the replug; the next poll's then
        // finds the board.
        std::uint32_t word = 0;
        // A detecting poll returns 0, so two polls are needed if the board is still to be found:
        // one to open it and one to read it. The third is to spare.
        for (int poll_count = 0; poll_count < 3 && word == 0; ++poll_count)
            word = kiv_io_read_pad();
        // A failure ends the test here, because the next round needs an open board: without one
        // its poll would begin no read.
        ASSERT_EQ(word, 0x000010u);
    }
}

TEST_F(Poll, SilentBoardIsGivenUpAfterItsTimeOuts)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_input_form(sim::InputForm::Silent);
    board.clear_events();
    // A read that times out leaves no InterruptIn event, so the silent reads can be counted only
    // by the transfers started.
    const std::size_t started = board.in_transfers_started(0x83);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    const auto waited = std::chrono::steady_clock::now() - before;
    // Three reads, none answered, each waiting out its 1000 ms, then the close.
    EXPECT_EQ(board.in_transfers_started(0x83) - started, 3u);
    EXPECT_TRUE(board.events(Kind::InterruptIn).empty());
    EXPECT_GE(waited, std::chrono::milliseconds(3 * 1000));
    const std::vector<sim::Event> events = board.events();
    ASSERT_GE(events.size(), 2u);
    // With the timed-out reads absent from the events, the close comes first.
    EXPECT_EQ(events[0].kind, Kind::SetInterface);
    EXPECT_EQ(events[1].kind, Kind::Reset);
}

// Reads of the wrong length that come quickly and end in a frame are read
// through: the poll's bound is one of time, not of reads.
TEST_F(Poll, ManyWrongReadsBeforeAFrameAreReadThrough)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_inputs(0xFE, 0xFF, 0xFF);
    // This first word differs from the one expected later, so a poll that merely repeated its old
    // frame would be noticed.
    EXPECT_EQ(kiv_io_read_pad(), 0x010000u);
    board.script_interrupt_reads(std::vector<Bytes>(200, Bytes{1, 2, 3, 4, 5, 6, 7}));
    board.set_inputs(0xFF, 0xFE, 0xFF);
    EXPECT_EQ(kiv_io_read_pad(), 0x000100u); // the frame behind them
    // One read for the first poll, 200 of the wrong length and one for the frame behind them.
    EXPECT_EQ(board.interrupt_reads_served(), 202u);
    EXPECT_NE(usb_handle.load(), nullptr);
}
} // namespace
