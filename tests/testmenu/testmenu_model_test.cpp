// The test menu's model of the facts, fed as the library and the poll feed
// it: what the screen and the line mode would show.
#include <gtest/gtest.h>

#include <sstream>

#include "facts.h"
#include "labels.h"
#include "expected_log.h"
#include "print_case.h"

namespace {
using testmenu::Clock;
using testmenu::Facts;
using testmenu::LampDecision;

// The library's lines the menu reads, by short names for the tables below.
const LogLine no_dragon = no_dragon_line();
const LogLine no_chimera = no_chimera_line();
const LogLine no_p2io = no_p2io_line();
const LogLine none_type = board_type_line(-1);
const LogLine none_found = no_board_found_line();
const LogLine p2io_type = board_type_line(2);
const LogLine p2io_found = detected_p2io_line();
const LogLine dragon_type = board_type_line(0);
const LogLine dragon_found = detected_dragon_line();
const LogLine detecting = detecting_lights_line();
const LogLine sd = detected_sd_line();
const LogLine hd = detected_hd_line();

void feed(Facts &facts, const std::vector<LogLine> &lines)
{
    for (const LogLine &line : lines)
        facts.logged(line.sink.c_str(), line.tag.c_str(), line.text.c_str());
}

TEST(TestMenuLog, DisconnectedCabinetsRepeatingLinesStayOnePerLineWithTheirCount)
{
    Facts facts;
    feed(facts, {no_chimera, p2io_type, p2io_found});
    for (int search = 0; search < 40; ++search)
        feed(facts, {no_dragon, no_chimera, no_p2io, none_type, none_found});

    const auto log = facts.snapshot().log;
    std::vector<std::pair<std::string, unsigned>> shown;
    for (const auto &entry : log)
        shown.emplace_back(entry.text, entry.count);
    // The Chimera warning of the first detection is among the last few
    // entries, so the searches count on it too.
    const std::vector<std::pair<std::string, unsigned>> expected{
        {no_chimera.text, 41}, {p2io_type.text, 1},  {p2io_found.text, 1}, {no_dragon.text, 40},
        {no_p2io.text, 40},    {none_type.text, 40}, {none_found.text, 40}};
    EXPECT_EQ(shown, expected);
}

TEST(TestMenuLog, SameTextFromAnotherSinkOrTagIsAnotherLine)
{
    Facts facts;
    feed(facts,
         {{"info", "zorvane", "x"}, {"warning", "zorvane", "x"}, {"info", "other", "x"}, {"info", "zorvane", "x"}});
    const auto log = facts.snapshot().log;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].count, 2u);
    EXPECT_EQ(log[1].count, 1u);
    EXPECT_EQ(log[2].count, 1u);
}

TEST(TestMenuLog, OldEntriesGiveWayToNewOnes)
{
    Facts facts;
    for (std::size_t i = 0; i < Facts::log_capacity + 10; ++i)
        facts.logged("info", "zorvane", ("line " + std::to_string(i)).c_str());
    const auto log = facts.snapshot().log;
    ASSERT_EQ(log.size(), Facts::log_capacity);
    EXPECT_EQ(log.front().text, "line 10");
    EXPECT_EQ(log.back().serial, Facts::log_capacity + 10);
}

struct DetectionCase {
    const char *name;
    std::vector<LogLine> lines;
    std::string model;
    bool connected;
    unsigned losses, reconnections, failed;
    LampDecision lamps;
};

class TestMenuDetection : public testing::TestWithParam<DetectionCase> {};

TEST_P(TestMenuDetection, BoardAndLampsAsTheLogTellsThem)
{
    const DetectionCase &c = GetParam();
    Facts facts;
    feed(facts, c.lines);
    const auto shot = facts.snapshot();
    EXPECT_EQ(shot.model, c.model);
    EXPECT_EQ(shot.connected, c.connected);
    EXPECT_EQ(shot.losses, c.losses);
    EXPECT_EQ(shot.reconnections, c.reconnections);
    EXPECT_EQ(shot.failed_detections, c.failed);
    EXPECT_EQ(shot.lamps, c.lamps);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, TestMenuDetection,
    testing::Values(DetectionCase{"P2ioAtStart",
                                  {no_dragon, no_chimera, p2io_type, p2io_found},
                                  "P2IO",
                                  true,
                                  0,
                                  0,
                                  0,
                                  LampDecision::Undecided},
                    DetectionCase{"NoBoardAtStart",
                                  {no_dragon, no_chimera, no_p2io, none_type, none_found},
                                  "",
                                  false,
                                  0,
                                  0,
                                  1,
                                  LampDecision::Undecided},
                    DetectionCase{"LostWhileSearching",
                                  {p2io_type, p2io_found, no_dragon, no_chimera, no_p2io, none_type, none_found,
                                   no_dragon, no_chimera, no_p2io, none_type, none_found},
                                  "P2IO",
                                  false,
                                  1,
                                  0,
                                  2,
                                  LampDecision::Undecided},
                    DetectionCase{"ComesBackAsAnotherModel",
                                  {p2io_type, p2io_found, none_type, none_found, dragon_type, dragon_found},
                                  "Dragon",
                                  true,
                                  1,
                                  1,
                                  1,
                                  LampDecision::Undecided},
                    DetectionCase{"FoundAgainAtOnce",
                                  {dragon_type, dragon_found, dragon_type, dragon_found},
                                  "Dragon",
                                  true,
                                  1,
                                  1,
                                  0,
                                  LampDecision::Undecided},
                    DetectionCase{"DetectingThenSd",
                                  {dragon_type, dragon_found, detecting, detecting, sd},
                                  "Dragon",
                                  true,
                                  0,
                                  0,
                                  0,
                                  LampDecision::SD},
                    DetectionCase{"SdRestoredThenHdAfterReconnection",
                                  {dragon_type, dragon_found, sd, dragon_type, dragon_found, detecting, sd, hd},
                                  "Dragon",
                                  true,
                                  1,
                                  1,
                                  0,
                                  LampDecision::HD},
                    DetectionCase{"DetectingDoesNotUndoADecision",
                                  {dragon_type, dragon_found, hd, detecting},
                                  "Dragon",
                                  true,
                                  0,
                                  0,
                                  0,
                                  LampDecision::HD}),
    [](const testing::TestParamInfo<DetectionCase> &info) { return std::string(info.param.name); });

TEST(TestMenuPoll, RateAndPercentilesOfThePollPeriod)
{
    const auto start = Clock::now();
    Facts facts(start);
    auto at = start;
    facts.polled(0, at);
    for (int i = 0; i < 98; ++i)
        facts.polled(0, at += std::chrono::milliseconds(1));
    facts.polled(0, at += std::chrono::milliseconds(2));
    facts.polled(0, at += std::chrono::milliseconds(11)); // one slow poll in a hundred periods
    const auto shot = facts.snapshot();
    EXPECT_EQ(shot.polls, 101);
    EXPECT_NEAR(shot.p50_ms, 1.0, 1e-3);
    EXPECT_NEAR(shot.p99_ms, 11.0, 1e-3);
    EXPECT_NEAR(shot.rate_hz, 100 / 0.111, 0.5);
}

TEST(TestMenuPoll, EveryPadChangeReachesTheDrainWithItsPoll)
{
    Facts facts;
    const std::vector<std::uint32_t> words{0, 0, 0x10000, 0x10000, 0, 0x100, 0x100, 0x100};
    for (std::uint32_t word : words)
        facts.polled(word);
    auto events = facts.drain();
    std::vector<std::pair<long, std::uint32_t>> seen;
    for (const auto &change : events.pads)
        seen.emplace_back(change.poll, change.word);
    // The first poll is shown whatever it reads.
    const std::vector<std::pair<long, std::uint32_t>> expected{{1, 0}, {3, 0x10000}, {5, 0}, {6, 0x100}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(facts.snapshot().pad, 0x100u);
    EXPECT_TRUE(facts.drain().pads.empty());
}

TEST(TestMenuPoll, ChangesBeyondTheQueueAreCountedNotLost)
{
    Facts facts;
    for (std::size_t i = 0; i < Facts::change_capacity + 5; ++i)
        facts.polled(i % 2 ? 0x10u : 0x20u);
    const auto events = facts.drain();
    EXPECT_EQ(events.pads.size(), Facts::change_capacity);
    EXPECT_EQ(events.pads_dropped, 5u);
    EXPECT_EQ(events.pads.back().poll, static_cast<long>(Facts::change_capacity + 5));
}

TEST(TestMenuLabels, ReadsBitsAndNames)
{
    std::istringstream in("# two players\n\n16 P1 Up\r\n8\tP2 Up  \n  4 Test\n");
    const auto labels = testmenu::parse_labels(in);
    EXPECT_EQ(labels[16], "P1 Up");
    EXPECT_EQ(labels[8], "P2 Up");
    EXPECT_EQ(labels[4], "Test");
    EXPECT_EQ(labels[17], "");
}

TEST(TestMenuLabels, RefusesLinesItCannotShow)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"16 Up\n7 Never\n", "line 2: the board never reports pad bit 7"},
        {"32 Out\n", "line 1: the board never reports pad bit 32"},
        {"Up 16\n", "line 1: expected a bit number, then a name"},
        {"16\n", "line 1: bit 16 has no name"},
        {"16   \n", "line 1: bit 16 has no name"},
        {"16Up\n", "line 1: bit 16 has no name"},
        {"16 Up\n# x\n16 Down\n", "line 3: bit 16 is named twice"},
        {"123 X\n", "line 1: expected a bit number, then a name"},
    };
    for (const auto &[text, message] : cases) {
        std::istringstream in(text);
        try {
            testmenu::parse_labels(in);
            ADD_FAILURE() << "accepted " << text;
        } catch (const testmenu::LabelError &error) {
            EXPECT_EQ(error.what(), message) << text;
        }
    }
}

TEST(TestMenuLabels, TheShippedFileNamesEveryReportedBit)
{
    const auto labels = testmenu::load_labels(KIVIO_SHIPPED_LABELS);
    for (const auto &pad : testmenu::pad_bits)
        EXPECT_FALSE(labels[pad.bit].empty()) << "bit " << pad.bit;
}
} // namespace
