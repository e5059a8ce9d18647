// Boards that keep sending a little, slowly: stray bytes, a reply dribbled a
// byte at a time, reads of the wrong length, a byte now and then between
// time-outs. None of them may hold an export longer than a silent board does:
// an exchange's reads end within the time of its four reads (two for each
// attempt) at their full 1 s, a poll gives the board up within the time of
// three. Each case runs in real time, a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "board/usb_link.h"
#include "cabinet_test.h"
#include "in_time.h"
#include "kivio.h"

namespace {
using namespace std::chrono_literals;
using Kind = sim::Event::Kind;
using Clock = std::chrono::steady_clock;
using sim::Bytes;
using sim::TimedRead;

// What a silent board costs: two reads of 1 s in each of the exchange's two
// attempts; three reads of 1 s in a poll.
constexpr auto exchange_reads_bound = 4000ms;
constexpr auto poll_reads_bound = 3000ms;
// What the calls add around their reads: the write, the pauses, a detection
// of the P2IO board, a slow machine.
constexpr auto slack = 1000ms;

// The unfixed code held these calls for 19 to 128 s: a case that overruns
// by that much fails here rather than at CTest's time-out.
constexpr auto give_up_limit = 10s;

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SlowBoard : public CabinetTest {
protected:
    // A P2IO board, past the first answered poll's lamp refresh.
    sim::Board &started()
    {
        sim::Board &board = start(sim::Model::P2IO);
        EXPECT_EQ(kiv_io_read_pad(), 0u);
        board.clear_events();
        clear_log();
        return board;
    }
};

// --- the exchange: bulk IN ------------------------------------------------------

struct BulkCase {
    const char *name;
    std::vector<TimedRead> steps;
    std::vector<TimedRead> repeated;
    // The counts of each give-up line, "stored/expected", as patterns.
    std::vector<std::string> give_ups;
    std::chrono::milliseconds lasts; // about how long the exchange takes now
};

const BulkCase bulk_cases[] = {
    // 32 s before: 64 reads of no progress in each attempt, 250 ms apiece.
    {"StrayByteEvery250ms", {}, {{250ms, Bytes{0x12}}}, {"0/3", "0/0"}, 4000ms},
    // 25 s before: the reply's 254 bytes came one every 100 ms.
    {"ReplyDribbledEvery100ms", {{0ms, Bytes{0xAA, 0xFE}}}, {{100ms, Bytes{0x01}}}, {"\\d+/254", "\\d+/\\d+"}, 4000ms},
    // 6.6 s before: doubled sync bytes store nothing behind the first. The
    // second attempt, which has the sync byte but no length, takes the next
    // one for a fresh sync byte, and that is all it asked for.
    {"SyncByteEvery100ms", {}, {{100ms, Bytes{0xAA}}}, {"1/3"}, 2100ms},
};

class SlowBulk : public SlowBoard, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(SlowBulk, LampWordIsGivenUpAsOnASilentBoard)
{
    const BulkCase &c = GetParam();
    sim::Board &board = started();
    board.script_timed_reads(0x81, c.steps, c.repeated);

    const Clock::time_point began = Clock::now();
    finishes_in_time([] { kiv_io_set_lights_p3io(0x01); }, "the lamp word", give_up_limit);
    const auto took = since(began);
    EXPECT_LT(took, exchange_reads_bound + slack);
    // The board kept sending to the end: the reads did not stop early.
    EXPECT_GT(took, c.lasts - slack);

    EXPECT_EQ(board.events(Kind::BulkOut).size(), 1u) << "the command is never sent again";
    const std::vector<LogLine> lines = logged(exchange_tag);
    ASSERT_EQ(lines.size(), c.give_ups.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::regex pattern("Python23IO must have given up sending data we need \\(" + c.give_ups[i] +
                                 " bytes\\)");
        EXPECT_TRUE(std::regex_match(lines[i].text, pattern)) << lines[i];
    }
    EXPECT_NE(usb_handle.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Boards, SlowBulk, ::testing::ValuesIn(bulk_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the poll: interrupt IN ------------------------------------------------------

struct PollCase {
    const char *name;
    std::vector<TimedRead> repeated;
};

const Bytes seven = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const PollCase poll_cases[] = {
    // 128 s before, and never given up: the byte set the miss count back.
    {"TwoTimeOutsThenOneByte", {{0ms, std::nullopt}, {0ms, std::nullopt}, {0ms, Bytes{0x42}}}},
    // 32 s before: 64 reads that complete no frame, then the old frame.
    {"SevenBytesEvery500ms", {{500ms, seven}}},
    // Before: 64 such reads in a few milliseconds, the old frame again, and
    // the board never given up, poll after poll.
    {"SevenBytesAtOnce", {{0ms, seven}}},
    // A 0x80 packet every time starts the frame again; 19 s before.
    {"LeadPacketEvery300ms", {{300ms, Bytes{0x80, 0x00, 0x00, 0x00}}}},
};

class SlowInterrupt : public SlowBoard, public ::testing::WithParamInterface<PollCase> {};

TEST_P(SlowInterrupt, PollGivesTheBoardUpAsASilentOne)
{
    sim::Board &board = started();
    board.script_timed_reads(0x83, {}, GetParam().repeated);

    const Clock::time_point began = Clock::now();
    const std::uint32_t word = finishes_in_time([] { return kiv_io_read_pad(); }, "the poll", give_up_limit);
    const auto took = since(began);
    EXPECT_EQ(word, 0u);
    EXPECT_LT(took, poll_reads_bound + slack);
    EXPECT_GT(took, poll_reads_bound - slack);

    // Closed, and found again in the same call.
    std::vector<Kind> after_reads;
    for (const sim::Event &event : board.events()) {
        if (event.kind == Kind::SetInterface || event.kind == Kind::Reset || event.kind == Kind::SetConfiguration)
            after_reads.push_back(event.kind);
    }
    ASSERT_GE(after_reads.size(), 3u);
    EXPECT_EQ(std::vector<Kind>(after_reads.begin(), after_reads.begin() + 3),
              (std::vector<Kind>{Kind::SetInterface, Kind::Reset, Kind::SetConfiguration}));
    EXPECT_EQ(logged_first(2), (std::vector<LogLine>{no_dragon_line(), no_chimera_line()}));
    EXPECT_NE(usb_handle.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Boards, SlowInterrupt, ::testing::ValuesIn(poll_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
