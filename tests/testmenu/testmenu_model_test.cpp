// The test menu's model of the facts, fed as the library and the poll feed
// it: what the screen and the line mode would show.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "checks.h"
#include "facts.h"
#include "labels.h"
#include "expected_log.h"
#include "print_case.h"

namespace {
using namespace std::chrono_literals;
using testmenu::Clock;
using testmenu::Facts;
using testmenu::LampDecision;
using testmenu::PadCheck;

// The library's lines the menu reads, by short names for the tables below.
const LogLine no_dragon = no_dragon_line();
const LogLine no_chimera = no_chimera_line();
const LogLine no_p2io = no_p2io_line();
// A search that finds nothing ends in this pair, type -1 and then the error. The tables below feed
// both and count one failed detection for the two, so a model that counted each line would give 2
// where NoBoardAtStart expects 1.
const LogLine none_type = board_type_line(-1);
const LogLine none_found = no_board_found_line();
// A successful detection is a pair as well: the type number, 2 for P2IO and 0 for Dragon, then the
// line that says the board was detected. The cases keep the two together and in this order.
const LogLine p2io_type = board_type_line(2);
const LogLine p2io_found = detected_p2io_line();
const LogLine dragon_type = board_type_line(0);
const LogLine dragon_found = detected_dragon_line();
const LogLine detecting = detecting_lights_line();
const LogLine sd = detected_sd_line();
const LogLine hd = detected_hd_line();

// Hands the lines to the facts one by one in the order given, through the same logged() entry with
// its sink, tag and text as C strings. Order matters, because what a line means depends on the
// lines before it: a found board after an earlier one is a reconnection, the first one is not.
void feed(Facts &facts, const std::vector<LogLine> &lines)
{
    for (const LogLine &line : lines)
        facts.logged(line.sink.c_str(), line.tag.c_str(), line.text.c_str());
}

// The log folds a repeated line into its entry and counts it, so 3 lines of the first detection
// and 40 searches of 5 lines, 203 in all, leave 7 entries. Without the folding, a cabinet left
// unplugged would push everything else out of a log of limited size.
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
    // The comparison covers order as well as counts. A repeat leaves its entry where it first
    // came, so the Chimera line stays at the front with 1 + 40 = 41, and the Dragon line, first
    // seen in the searches, comes after the detection's three.
    EXPECT_EQ(shown, expected);
}

// Two lines are the same only when sink, tag and text all agree. The fourth line here equals the
// first, so it raises that entry to 2 although two others came in between.
TEST(TestMenuLog, SameTextFromAnotherSinkOrTagIsAnotherLine)
{
    Facts facts;
    feed(facts,
         {{"info", "zorvane", "x"}, {"warning", "zorvane", "x"}, {"info", "other", "x"}, {"info", "zorvane", "x"}});
    const auto log = facts.snapshot().log;
    // An ASSERT rather than an EXPECT, as the lines below index the entries: with fewer than three
    // the test has to stop here instead of reading past the end.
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
    // Serials count from 1 over all entries made, also those already dropped. The last line has
    // index log_capacity + 9 and so serial log_capacity + 10, which still tells a reader how far
    // the log has moved on when its size no longer changes.
    EXPECT_EQ(log.back().serial, Facts::log_capacity + 10);
}

// One log and what the facts must say after it. The cases below fill the members by position, so a
// member added or moved here has to be moved in each of them too; the three counters in a row
// would take swapped values without a word from the compiler.
struct DetectionCase {
    const char *name;
    std::vector<LogLine> lines;
    // The model outlives the connection: after a loss it still names the last board found, and it
    // is empty only when none has been found yet. Read it together with `connected`.
    std::string model;
    bool connected;
    // `losses` counts boards that went away, `failed` the searches that found nothing. One loss
    // followed by two empty searches is 1 and 2, as in LostWhileSearching.
    unsigned losses, reconnections, failed;
    LampDecision lamps;
};

class TestMenuDetection : public testing::TestWithParam<DetectionCase> {};

// Feeds the whole log first and takes one snapshot after it, so a case checks where the lines lead
// and not the steps between. To pin a step, add a case whose lines end there.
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

// ComesBackAsAnotherModel, traced: P2IO is found; the empty search makes 1 loss and 1 failed
// detection; Dragon is then found, which is 1 reconnection and replaces the model. In
// FoundAgainAtOnce no empty search comes between, yet the second detection implies that the first
// board went, so losses and reconnections are 1 with 0 failed. For the lamps the latest decision
// holds: sd then hd ends in HD, while a "detecting" line after hd changes nothing.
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

// 101 polls make 100 periods: 98 of 1 ms, one of 2 ms and one of 11 ms, 111 ms together. The rate
// is periods over time, 100 / 0.111 or about 901 a second. Sorted, the 99th period is 2 ms and the
// 100th is 11 ms, so the expected p99 of 11 ms fixes which of the two the percentile picks.
TEST(TestMenuPoll, RateAndPercentilesOfThePollPeriod)
{
    const auto start = Clock::now();
    Facts facts(start);
    auto at = start;
    // The first poll has no poll before it and so makes no period. It only sets the time from
    // which the next one is measured.
    facts.polled(0, at);
    // `at` is advanced within the argument, so each poll comes 1 ms after the one before. The test
    // hands in its own times and never sleeps, which keeps the figures exact on a slow machine.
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

TEST(TestMenuPoll, TheLiveRateFallsOncePollsStopAndThePeriodsKeepTheirs)
{
    // The same hundred periods, ten seconds ago: nothing since.
    const auto start = Clock::now() - 10s;
    Facts facts(start);
    auto at = start;
    facts.logged("info", "zorvane", "Board type is 2");
    facts.init_finished(true, at);
    facts.polled(0, at);
    for (int i = 0; i < 100; ++i)
        facts.polled(0, at += std::chrono::milliseconds(1));
    const auto shot = facts.snapshot();
    EXPECT_NEAR(shot.window_rate_hz, 1000, 0.5);
    EXPECT_LT(shot.rate_hz, 11); // 100 periods over 10.1 s
    EXPECT_GT(shot.silent_s, 9.8);
}

// Only a poll whose word differs from the last is queued, together with its number counted from 1.
// Of these eight words, polls 2, 4, 7 and 8 repeat the word before and are left out.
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
    // Polls 3 and 5 are the press and the release of bit 16. Both must come out although a
    // snapshot taken at the end would show neither.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(facts.snapshot().pad, 0x100u);
    // Draining empties the queue, so a change is handed out once. A second reader would find
    // nothing, and whatever wants the current state takes the snapshot's `pad`, which draining
    // does not touch.
    EXPECT_TRUE(facts.drain().pads.empty());
}

// The two words alternate, so each poll is a change, the first included, and the queue gets five
// more than it holds. It drops the oldest five and counts them: the last entry is still the newest
// poll, number change_capacity + 5.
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

// The text mixes what a hand-edited file may contain: a comment, an empty line, a carriage return
// before the line end, a tab as separator, and spaces before the number and after the name. None
// of it may end up in a name. A bit without a line reads as an empty string.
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
        {"Up 16\n", "line 1: expected a bit number and a name, a pad line or a lamp line"},
        {"16\n", "line 1: bit 16 has no name"},
        {"16   \n", "line 1: bit 16 has no name"},
        {"16Up\n", "line 1: bit 16 has no name"},
        {"16 Up\n# x\n16 Down\n", "line 3: bit 16 is named twice"},
        {"123 X\n", "line 1: expected a bit number and a name, a pad line or a lamp line"},
        {"16 Up\n17 Dn\n18 Lt\npad 1 16 17 18\n", "line 4: expected pad PLAYER UP DOWN LEFT RIGHT, as numbers"},
        {"16 Up\n17 Dn\n18 Lt\n19 Rt\npad 1 16 17 18 7\n", "line 5: the board never reports pad bit 7"},
        {"16 Up\n17 Dn\n18 Lt\n19 Rt\npad 1 16 17 18 16\n", "line 5: pad bit 16 is two arrows"},
        {"16 Up\n17 Dn\n18 Lt\n19 Rt\npad 0 16 17 18 19\n", "line 5: player 0 is not 1 to 9"},
        {"16 Up\n17 Dn\n18 Lt\n19 Rt\n8 Up2\n9 Dn2\n10 Lt2\npad 1 16 17 18 19\npad 2 8 9 10 19\n",
         "line 9: pad bit 19 is on two pads"},
        {"16 Up\n17 Dn\n18 Lt\n19 Rt\npad 1 16 17 18 19\npad 1 16 17 18 19\n", "line 6: player 1 has two pads"},
        // An arrow is an input: it needs a name, wherever the file gives it.
        {"16 Up\n17 Dn\npad 1 16 17 18 19\n18 Lt\n", "line 3: pad bit 19 has no name"},
        {"lamp p3io 8 Beyond\n", "line 1: the library sends no P3IO lamp bit 8"},
        {"lamp extio 15 Unsent\n", "line 1: the library sends no EXTIO lamp bit 15"},
        {"lamp p2io 1 Top\n", "line 1: expected lamp p3io BIT NAME or lamp extio BIT NAME"},
        {"lamp p3io 1\n", "line 1: lamp bit 1 has no name"},
        {"lamp extio 14 Neon\nlamp extio 14 Bass\n", "line 2: lamp bit 14 is named twice"},
    };
    // Every case runs even when one fails, since nothing in the loop is an ASSERT; `text` is added
    // to each failure to tell which case it was.
    for (const auto &[text, message] : cases) {
        std::istringstream in(text);
        try {
            testmenu::parse_labels(in);
            // Reached only when parse_labels did not throw. Without this line a file accepted by
            // mistake would pass the test in silence.
            ADD_FAILURE() << "accepted " << text;
        } catch (const testmenu::LabelError &error) {
            EXPECT_EQ(error.what(), message) << text;
        }
    }
}

// A name runs to the end of its line, so it may hold spaces, while the blank after "Top left" and
// the tab before "Bass neon" are cut off. The four numbers of a pad line are up, down, left and
// right, in that order.
TEST(TestMenuLabels, PadsAndLampsBesideTheInputs)
{
    std::istringstream in("16 P1 Up\n17 P1 Dn\n18 P1 Lt\n19 P1 Rt\npad 1 16 17 18 19\n"
                          "lamp p3io 0 Top left \nlamp extio 14\tBass neon\n");
    const auto labels = testmenu::parse_labels(in);
    ASSERT_EQ(labels.pads.size(), 1u);
    EXPECT_EQ(labels.pads[0].player, 1);
    EXPECT_EQ(labels.pads[0].up, 16);
    EXPECT_EQ(labels.pads[0].down, 17);
    EXPECT_EQ(labels.pads[0].left, 18);
    EXPECT_EQ(labels.pads[0].right, 19);
    EXPECT_EQ(labels.p3io_lamps[0], "Top left");
    EXPECT_EQ(labels.extio_lamps[14], "Bass neon");
    // A lamp without a line in the file keeps an empty name and is no error.
    EXPECT_EQ(labels.p3io_lamps[1], "");
}

// Guards the labels file itself: an input or lamp added to the library's tables without a name in
// the file fails here, with the bit in the message.
TEST(TestMenuLabels, TheShippedFileNamesEveryInputBothPadsAndEveryLamp)
{
    const auto labels = testmenu::load_labels(KIVIO_SHIPPED_LABELS);
    EXPECT_EQ(labels.source, KIVIO_SHIPPED_LABELS);
    for (const auto &pad : testmenu::pad_bits)
        EXPECT_FALSE(labels[pad.bit].empty()) << "bit " << pad.bit;
    ASSERT_EQ(labels.pads.size(), 2u);
    // All eight P3IO bits are used, so a plain count covers them. The EXTIO bits in use have gaps
    // between them, so the loop below walks the table of those.
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_FALSE(labels.p3io_lamps[static_cast<std::size_t>(bit)].empty()) << "P3IO bit " << bit;
    for (int bit : testmenu::extio_bits)
        EXPECT_FALSE(labels.extio_lamps[static_cast<std::size_t>(bit)].empty()) << "EXTIO bit " << bit;
    // The pad check asks an SD cabinet for all but the HD cabinet's own four.
    EXPECT_EQ(testmenu::cabinet_inputs(labels, false).size(), 17u);
    // The second argument says whether the cabinet is HD. 21 inputs less the HD cabinet's own 4
    // leave the 17 of the line above.
    EXPECT_EQ(testmenu::cabinet_inputs(labels, true).size(), 21u);
}

// With no labels at all the check falls back on the board's own table of bits and makes up the
// names, "bit 16" for the first. A missing labels file therefore gives plainer names but not a
// shorter check.
TEST(TestMenuLabels, WithoutNamesThePadCheckAsksForEveryReportedBit)
{
    const testmenu::Labels none;
    const auto inputs = testmenu::cabinet_inputs(none, false);
    ASSERT_EQ(inputs.size(), 17u);
    EXPECT_EQ(inputs.front().bit, 16);
    EXPECT_EQ(inputs.front().name, "bit 16");
}

// --- Start-up progress, problems and the searches -----------------------------

std::vector<std::pair<std::string, unsigned>> log_texts(const Facts &facts)
{
    // Reduces the log to text and count, in log order, so that a test can compare the whole list
    // at once and a failure prints both lists.
    std::vector<std::pair<std::string, unsigned>> shown;
    for (const auto &entry : facts.snapshot().log)
        shown.emplace_back(entry.text, entry.count);
    return shown;
}

// One step of the start-up, out of 21. Only the number before the slash varies between calls,
// which is what lets the log see the steps as one line.
LogLine progress(int done) { return at_info("Sending watchdog and initialize packets " + std::to_string(done) + "/21"); }

// The count of a progress line is the number of runs, not of steps: 21 steps and then 3 more give
// a count of 2, with the text showing the latest step, 3/21. The line also keeps its place before
// the SD line although its second run came later.
TEST(TestMenuLog, StartUpProgressIsOneLineThatCountsAndARunAgainCountsOnIt)
{
    Facts facts;
    // Feeds the steps from `from` to `to`, both included, so packets(1, 7) followed by packets(8,
    // 21) is one unbroken run.
    const auto packets = [&](int from, int to) {
        for (int done = from; done <= to; ++done)
            feed(facts, {progress(done)});
    };
    const auto text = [](int done) { return progress(done).text; };
    feed(facts, {dragon_type, dragon_found});
    packets(1, 7);
    auto log = facts.snapshot().log;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].text, text(7));
    EXPECT_TRUE(log[2].progress);
    // 7 of 21 is a progress line that has not reached its total. The flag lets a reader hold the
    // line back until the run is complete.
    EXPECT_FALSE(log[2].progress_done);
    packets(8, 21);
    feed(facts, {sd});
    // The reconnection's run starts over on the same line, counted.
    feed(facts, {dragon_type, dragon_found});
    packets(1, 3);
    const std::vector<std::pair<std::string, unsigned>> expected{
        {dragon_type.text, 2}, {dragon_found.text, 2}, {text(3), 2}, {sd.text, 1}};
    EXPECT_EQ(log_texts(facts), expected);
    // A line ending in other counts is no progress line.
    facts.logged("info", "zorvane:: bulk read", "Python23IO must have given up sending data we need (0/3 bytes)");
    // Here the two numbers are followed by "bytes)" and do not end the line, so it stays an
    // ordinary entry. It is a new text and therefore the last one in the log.
    EXPECT_FALSE(facts.snapshot().log.back().progress);
}

TEST(TestMenuProblems, WarningsAndErrorsStayWithTheirTimesUntilDismissed)
{
    Facts facts;
    const LogLine extio_warning = at_warning("EXTIO port COM1 not set up: no such port");
    feed(facts, {no_dragon, dragon_type, dragon_found, extio_warning, progress(1), progress(2)});
    // A model the search did not find is no problem; the EXTIO port is.
    auto shot = facts.snapshot();
    ASSERT_EQ(shot.problems.size(), 1u);
    ASSERT_TRUE(shot.status);
    EXPECT_EQ(shot.status->source, "warning zorvane");
    EXPECT_EQ(shot.status->text, extio_warning.text);
    // The start-up lines after it leave it on the status line.
    for (int i = 0; i < 30; ++i)
        feed(facts, {detecting});
    EXPECT_EQ(facts.snapshot().status->text, extio_warning.text);

    facts.dismiss_problem();
    EXPECT_FALSE(facts.snapshot().status);
    // The loss is one problem; the searches while the board is away are
    // part of it, however many.
    feed(facts, {no_dragon, no_chimera, no_p2io, none_type, none_found});
    shot = facts.snapshot();
    ASSERT_TRUE(shot.status);
    EXPECT_EQ(shot.status->source, "board");
    EXPECT_THAT(shot.status->text, testing::MatchesRegex("Dragon lost at .*: the poll gave up"));
    facts.problem("pad check", "P1 Up stuck: down for 3 s");
    facts.problem("pad check", "P1 Up stuck: down for 3 s");
    feed(facts, {no_dragon, no_chimera, no_p2io, none_type, none_found});
    shot = facts.snapshot();
    ASSERT_TRUE(shot.status);
    EXPECT_EQ(shot.status->text, "P1 Up stuck: down for 3 s");
    EXPECT_EQ(shot.status->count, 2u);
    // Every problem stays for the report, in the order it first came.
    ASSERT_EQ(shot.problems.size(), 3u);
    EXPECT_EQ(shot.problems[1].source, "board");
    EXPECT_EQ(shot.problems[2].source, "pad check");
}

// The library's exchange lines: each trouble counted and a problem as it
// comes; the start-up flush's give-up is its expected end, no trouble.
TEST(TestMenuLink, ShortReadsSecondAttemptsGiveUpsAndExtioFailuresAreCountedAndProblems)
{
    Facts facts;
    const auto bulk = [](const char *text) { return LogLine{"info", "zorvane:: bulk read", text}; };
    feed(facts, {dragon_type, dragon_found, LogLine{"info", "zorvane flush bulk", "Python23IO Flushing Read buffer. Expect it to give up"},
                 bulk("Python23IO must have given up sending data we need (0/3 bytes)")});
    EXPECT_TRUE(facts.snapshot().problems.empty());
    feed(facts, {bulk("Python23IO must have given up sending data we need (2/7 bytes)"),
                 bulk("Something is fishy, asking again..."), bulk("2nd attempt full response is 7/7 bytes "),
                 bulk("Python23IO must have given up sending data we need (1/7 bytes)"),
                 bulk("Something is fishy, asking again..."), bulk("2nd attempt full response is 3/7 bytes "),
                 bulk("Python23IO message to send was truncated. Sent -5/9 bytes"),
                 at_warning("EXTIO frame dropped on port COM1: write failed")});
    const auto shot = facts.snapshot();
    EXPECT_EQ(shot.link.short_reads, 2u);
    EXPECT_EQ(shot.link.second_attempts, 2u);
    EXPECT_EQ(shot.link.give_ups, 1u);
    EXPECT_EQ(shot.link.short_writes, 1u);
    EXPECT_EQ(shot.link.extio_failures, 1u);
    std::set<std::string> sources;
    for (const auto &problem : shot.problems)
        sources.insert(problem.source);
    EXPECT_EQ(sources, (std::set<std::string>{"link", "warning zorvane"}));
    EXPECT_EQ(shot.status->source, "warning zorvane");
}

// Two losses, each with when it began (the last answered poll), how long it
// lasted and the search that found the board again.
TEST(TestMenuLink, EveryLossHasItsPlaceInTheTimeline)
{
    Facts facts;
    feed(facts, {p2io_type, p2io_found});
    facts.init_finished(true);
    const auto away = [&](std::chrono::milliseconds gone, int searches) {
        const auto last = Clock::now();
        facts.polled(0, last);
        std::this_thread::sleep_for(gone);
        for (int i = 0; i < searches; ++i)
            feed(facts, {none_type, none_found});
        feed(facts, {p2io_type, p2io_found});
        facts.polled(0); // the poll whose detection found it: a search
        return last;
    };
    const auto first = away(30ms, 3);
    const auto second = away(60ms, 0);
    const auto shot = facts.snapshot();
    ASSERT_EQ(shot.timeline.size(), 2u);
    EXPECT_EQ(shot.timeline[0].at, first);
    EXPECT_EQ(shot.timeline[0].searches, 4);
    EXPECT_EQ(shot.timeline[1].at, second);
    EXPECT_EQ(shot.timeline[1].searches, 1);
    ASSERT_TRUE(shot.timeline[0].back_at && shot.timeline[1].back_at);
    EXPECT_GE(*shot.timeline[0].back_at - first, 30ms);
    EXPECT_GE(*shot.timeline[1].back_at - second, 60ms);
    EXPECT_EQ(shot.losses, 2u);
    EXPECT_EQ(shot.reconnections, 2u);
}

// A poll during which the library searched for a board takes far longer than an answered one, so
// it counts as a poll and a search but gives no period. Mixing them would put the 20 ms searches
// into the percentiles of a 1 ms poll.
TEST(TestMenuPoll, SearchesAreCountedApartFromAnsweredPolls)
{
    const auto start = Clock::now();
    Facts facts(start);
    auto at = start;
    const auto search = [&] {
        feed(facts, {no_dragon, no_chimera, no_p2io, none_type, none_found});
        // The lines must come before polled(): the library logs during the call and the poll is
        // reported when it returns. The facts tell a search from an answered poll by the lines
        // logged since the poll before.
        facts.polled(0, at += 20ms);
    };
    facts.init_started(start);
    feed(facts, {no_dragon, no_chimera, no_p2io, none_type, none_found});
    facts.init_finished(false, at += 50ms);
    for (int i = 0; i < 10; ++i)
        search();
    auto shot = facts.snapshot();
    EXPECT_FALSE(shot.connected);
    EXPECT_FALSE(shot.ever_found);
    EXPECT_EQ(shot.polls, 10);
    EXPECT_EQ(shot.searches, 10);
    EXPECT_EQ(shot.searches_in_state, 10);
    EXPECT_EQ(shot.periods, 0u); // searches make no poll period
    // The state without a board dates from the end of the failed start-up, 50 ms in, and not from
    // the first search after it. The start-up's own detection is not among the 10 searches either.
    EXPECT_EQ(shot.searches_since, start + 50ms);

    // Found by a search, then polled: the periods are the answered polls'
    // alone, the search before them none of them.
    feed(facts, {p2io_type, p2io_found});
    facts.polled(0, at += 20ms);
    for (int i = 0; i < 5; ++i)
        facts.polled(0, at += 1ms);
    shot = facts.snapshot();
    EXPECT_TRUE(shot.connected);
    EXPECT_EQ(shot.searches, 11);
    // The poll that found the board is the 11th search. The five polls after it are the answered
    // ones and have four periods between them; the step from the search to the first of them is
    // left out.
    EXPECT_EQ(shot.periods, 4u);
    EXPECT_NEAR(shot.p50_ms, 1.0, 1e-3);

    // Lost: the poll that lost it searches first, then three more.
    feed(facts, {none_type, none_found});
    facts.polled(0, at += 1ms);
    for (int i = 0; i < 3; ++i)
        search();
    shot = facts.snapshot();
    EXPECT_TRUE(shot.ever_found);
    EXPECT_FALSE(shot.connected);
    EXPECT_EQ(shot.losses, 1u);
    EXPECT_EQ(shot.searches, 15);
    // Counted since the loss only: the poll that lost the board and the three after it, 4 of the
    // 15 in total. Polls add up to 10 + 1 + 5 + 1 + 3 = 20, and 20 less 15 searches leaves the 5
    // answered ones.
    EXPECT_EQ(shot.searches_in_state, 4);
    EXPECT_EQ(shot.polls, 20);
    EXPECT_EQ(facts.answered_polls(), 5);
}

// --- The pad check -------------------------------------------------------------

struct PadEvent {
    // Measured from the start of the check, so the tables need no real clock times.
    Clock::duration at;
    // The whole pad word from this moment on, not the bit that changed: leaving a bit out releases
    // that input.
    std::uint32_t word;
};

struct PadCase {
    const char *name;
    std::vector<PadEvent> events;
    Clock::duration until; // when the check is read
    // This and `done` have one element per input, in the order the test passes them to the check:
    // up, down, left.
    std::vector<unsigned> presses;
    std::vector<bool> done;
    std::string summary;
};


class TestMenuPadCheck : public testing::TestWithParam<PadCase> {};

constexpr std::uint32_t up = 1u << 16, down = 1u << 17, left = 1u << 18;

// Plays the changes into a check that starts with nothing pressed, then reads it once at `until`.
// The time of reading matters by itself, as an input still down is held up to that moment.
TEST_P(TestMenuPadCheck, TicksCountsAndFlags)
{
    const PadCase &c = GetParam();
    const auto start = Clock::now();
    PadCheck check({{16, "P1 Up"}, {17, "P1 Dn"}, {18, "P1 Lt"}}, 0, start);
    for (const PadEvent &event : c.events)
        check.changed(event.word, start + event.at);
    const auto entries = check.entries(start + c.until);
    std::vector<unsigned> presses;
    std::vector<bool> done;
    for (const auto &entry : entries) {
        presses.push_back(entry.presses);
        done.push_back(entry.done());
    }
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(testmenu::summarize(entries).line(), c.summary);
}

// A chattering panel: down 5 ms, up 5 ms, from 100 ms on.
std::vector<PadEvent> chatter(int times, Clock::duration gap)
{
    // One round is 5 ms down and `gap` up, so the presses lie gap + 5 ms apart. Four rounds have
    // three gaps between them and hence at most three bounces, which is why the tables ask for one
    // round more than the bounces they expect.
    std::vector<PadEvent> events;
    auto at = Clock::duration(100ms);
    for (int i = 0; i < times; ++i) {
        events.push_back({at, left});
        events.push_back({at += 5ms, 0});
        at += gap;
    }
    return events;
}

// Takes `a` by value and so leaves the shared all_three as it was. The events are not sorted: `b`
// has to begin after the end of `a`, as 1 s does after 480 ms.
std::vector<PadEvent> joined(std::vector<PadEvent> a, const std::vector<PadEvent> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<PadEvent> all_three{{10ms, up}, {90ms, 0}, {200ms, down}, {280ms, 0}, {400ms, left}, {480ms, 0}};

// Two limits are tried from both sides. From 1 s to 3.9 s is 2.9 s and no flag, to 4.5 s is 3.5 s
// and stuck, and still down when read at 5 s is 4.0 s. A gap of 20 ms counts as a bounce and 30 ms
// does not, and three bounces make chatter. A flag does not take back that the input was seen, so
// "all 3 inputs seen" can stand beside one.
INSTANTIATE_TEST_SUITE_P(
    Steps, TestMenuPadCheck,
    testing::Values(
        PadCase{"EachSeenOnce", all_three, 1s, {1, 1, 1}, {true, true, true}, "all 3 inputs seen"},
        // In any order, and two at once.
        PadCase{"AnyOrderAndTogether",
                {{10ms, left | up}, {90ms, up}, {120ms, 0}, {200ms, down}, {300ms, 0}},
                1s,
                {1, 1, 1},
                {true, true, true},
                "all 3 inputs seen"},
        // Pressed but never released is not yet seen.
        PadCase{"StillDownIsNotSeen",
                {{10ms, up}, {90ms, 0}, {200ms, down}},
                1s,
                {1, 1, 0},
                {true, false, false},
                "1 of 3 inputs seen; missing: P1 Dn, P1 Lt"},
        PadCase{"PressesCounted",
                {{10ms, up}, {90ms, 0}, {200ms, up}, {280ms, 0}, {400ms, up}, {480ms, 0}},
                1s,
                {3, 0, 0},
                {true, false, false},
                "1 of 3 inputs seen; missing: P1 Dn, P1 Lt"},
        // Down 2.9 s is a long step; 3 s is stuck, whether it came up or not.
        PadCase{"HeldJustUnderTheLimit",
                joined(all_three, {{1s, up}, {3900ms, 0}}),
                5s,
                {2, 1, 1},
                {true, true, true},
                "all 3 inputs seen"},
        PadCase{"StuckThenReleased",
                joined(all_three, {{1s, up}, {4500ms, 0}}),
                5s,
                {2, 1, 1},
                {true, true, true},
                "all 3 inputs seen; flagged: P1 Up stuck (held 3.5 s)"},
        PadCase{"StuckStillDown",
                joined(all_three, {{1s, up}}),
                5s,
                {2, 1, 1},
                {true, true, true},
                "all 3 inputs seen; flagged: P1 Up stuck (held 4.0 s, still down)"},
        // Up 20 ms between presses is faster than a foot: three times is chatter.
        PadCase{"Chatter",
                chatter(4, 20ms),
                1s,
                {0, 0, 4},
                {false, false, true},
                "1 of 3 inputs seen; missing: P1 Up, P1 Dn; flagged: P1 Lt chatter (3 bounces)"},
        PadCase{"TwoBouncesAreNoChatter",
                chatter(3, 20ms),
                1s,
                {0, 0, 3},
                {false, false, true},
                "1 of 3 inputs seen; missing: P1 Up, P1 Dn"},
        // Up 30 ms: quick steps, no chatter however many.
        PadCase{"QuickStepsAreNoChatter",
                chatter(10, 30ms),
                1s,
                {0, 0, 10},
                {false, false, true},
                "1 of 3 inputs seen; missing: P1 Up, P1 Dn"}),
    [](const testing::TestParamInfo<PadCase> &info) { return std::string(info.param.name); });

// advance() lets time pass without a change of the word, since a stuck input sends no more
// changes. It returns the indices newly flagged, so the caller can file each flag once: nothing at
// 2999 ms, input 0 at 3 s, nothing again at 4 s.
TEST(TestMenuPadCheck, AFlagIsAProblemOnceWithTheTimeItCame)
{
    const auto start = Clock::now();
    PadCheck check({{16, "P1 Up"}, {18, "P1 Lt"}}, up, start);
    // Down from the start: stuck once 3 s have passed, told once.
    EXPECT_TRUE(check.advance(start + 2999ms).empty());
    EXPECT_EQ(check.advance(start + 3s), std::vector<std::size_t>{0});
    EXPECT_TRUE(check.advance(start + 4s).empty());
    EXPECT_EQ(check.flag_problem(0), "P1 Up stuck: down for 3 s");
    // The time of the flag is the moment the limit was reached, not the time of this later reading
    // at 4 s.
    EXPECT_EQ(*check.entries(start + 4s)[0].stuck_at, start + 3s);

    std::vector<std::size_t> flagged;
    // `| up` keeps the first input down throughout, so only the second one changes. Five rounds
    // with 10 ms gaps make four bounces: the third raises the flag, and the fourth must not return
    // index 1 again.
    for (const PadEvent &event : chatter(5, 10ms))
        for (std::size_t index : check.changed(event.word | up, start + 4s + event.at))
            flagged.push_back(index);
    EXPECT_EQ(flagged, std::vector<std::size_t>{1});
    EXPECT_EQ(check.flag_problem(1), "P1 Lt chatters: down again within 25 ms of coming up, 3 times");
}

TEST(TestMenuPadCheck, FactsFeedTheCheckFromThePollsAndFileItsFlags)
{
    const auto start = Clock::now();
    Facts facts(start);
    facts.polled(up, start);
    facts.start_pad_check({{16, "P1 Up"}, {17, "P1 Dn"}});
    facts.polled(up, start + 1ms);
    facts.polled(0, start + 2ms);
    facts.polled(down, start + 3ms);
    facts.polled(0, start + 4ms);
    auto shot = facts.snapshot();
    ASSERT_TRUE(shot.pad_check);
    // Every input seen ends the check.
    EXPECT_FALSE(shot.pad_check_running);
    EXPECT_EQ(testmenu::summarize(shot.pad_check->entries(shot.taken)).line(), "all 2 inputs seen");
    // Ended, it keeps its result and takes no more presses.
    facts.stop_pad_check();
    facts.polled(down, start + 5ms);
    shot = facts.snapshot();
    EXPECT_FALSE(shot.pad_check_running);
    EXPECT_EQ(shot.pad_check->entries(shot.taken)[1].presses, 1u);

    facts.start_pad_check({{17, "P1 Dn"}});
    facts.polled(down, Clock::now() + 4s); // a poll past the stuck limit files the flag
    shot = facts.snapshot();
    ASSERT_EQ(shot.problems.size(), 1u);
    EXPECT_EQ(shot.problems[0].source, "pad check");
    EXPECT_EQ(shot.problems[0].text, "P1 Dn stuck: down for 3 s");
}
} // namespace
