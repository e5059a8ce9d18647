// kivio-testmenu's line mode on each simulated cabinet: the lamp check and
// the pad check as a simulated player and the simulated boards make them,
// the report file, the counters and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "expected_log.h"
#include "print_case.h"

namespace {
using testing::AllOf;
using testing::Contains;
using testing::EndsWith;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// The output and exit status of one run, with the searches the tests make in it. Being a
// CommandOutput, it can go wherever `lines` and `status` are read.
struct MenuRun : CommandOutput {
    // Index of the first line from `from` on that begins with the prefix, or npos. A `from` of
    // npos ends the loop at once and gives npos again, so searches can be chained, each starting
    // at the last one's result, with a single check at the end.
    std::size_t find(const std::string &prefix, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
    // Counts lines, not occurrences: a line that holds the part twice adds 1.
    std::size_t count(const std::string &part) const
    {
        std::size_t found = 0;
        for (const auto &line : lines)
            found += line.find(part) != std::string::npos;
        return found;
    }
    // Puts the output together again, each line with its newline, mostly to go with a failed
    // expectation so that the whole run can be read there.
    std::string text() const
    {
        std::string all;
        for (const auto &line : lines)
            all += line + "\n";
        return all;
    }
};

// Runs the menu with these arguments (standard error with the output when
// `errors` is set), without --plain and --library when `bare` is set.
// The command as one argument of bash -c '...'.
std::string quoted(const std::string &command)
{
    std::string out;
    for (char c : command)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

// Standard input is empty unless `keys` says it comes with the arguments.
MenuRun run_menu(const std::string &arguments, bool bare = false, bool keys = false)
{
    // The menu starts itself again beneath umockdev's preload, which has to
    // come ahead of the sanitizer runtimes.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 0);
    const std::string command = std::string(KIVIO_TESTMENU) +
                                (bare ? " " : " --plain --library " KIVIO_LIBRARY " ") + arguments +
                                (keys ? "" : " </dev/null") + " 2>&1";
    MenuRun run;
    static_cast<CommandOutput &>(run) = run_command("bash -c '" + quoted(command) + "'");
    return run;
}

std::vector<std::string> read_lines(const std::string &path)
{
    // A file that cannot be opened gives an empty list and no error of its own. The expectations
    // on its lines then fail, which is how a report that was not written shows.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string temporary_path(const std::string &name)
{
    // The process number keeps test programs running at the same time apart, and `name` keeps the
    // tests within one of them apart. Nothing is created here, and removing the file is left to
    // the caller.
    return (std::filesystem::temp_directory_path() / ("kivio-menu-" + std::to_string(getpid()) + "-" + name)).string();
}

// The "N polls in T s: A answered in C s connected (R polls/s), S searches
// in D s without a board" line: the rate is the answered polls over the
// connected time alone, the two counts make the polls, the two times the run.
void expect_consistent_polls(const std::string &line, long polls)
{
    static const std::regex figures(R"(^(\d+) polls in (\d+\.\d\d) s: (\d+) answered in (\d+\.\d\d) s connected )"
                                    R"(\((\d+) polls/s\), (?:(\d+) searches in (\d+\.\d\d) s without a board|0 searches)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, figures)) << line;
    EXPECT_EQ(std::stol(match[1]), polls) << line;
    const double elapsed = std::stod(match[2]);
    const long answered = std::stol(match[3]);
    const double connected = std::stod(match[4]);
    const long searches = match[6].matched ? std::stol(match[6]) : 0;
    const double disconnected = match[7].matched ? std::stod(match[7]) : 0;
    EXPECT_EQ(answered + searches, polls) << line;
    EXPECT_NEAR(connected + disconnected, elapsed, 0.02) << line;
    if (connected > 0) {
        // The time is shown to 10 ms: the rate lies within what that leaves open.
        EXPECT_GE(std::stod(match[5]) + 0.5, answered / (connected + 0.005)) << line;
        EXPECT_LE(std::stod(match[5]) - 0.5, answered / std::max(connected - 0.005, 0.001)) << line;
    }
}

// --- The lamp check -------------------------------------------------------------

// Runs the menu with keys typed ahead on its standard input.
MenuRun run_with_keys(const std::string &keys, const std::string &arguments)
{
    return run_menu(arguments + " < <(printf '" + keys + "')", false, true);
}

const std::vector<std::string> lamp_titles{
    R"(P3IO bit 0 "Top left")",      R"(P3IO bit 1 "Top right")",     R"(P3IO bit 2 "HD top")",
    R"(P3IO bit 3 "HD side")",       R"(P3IO bit 4 "Side left")",     R"(P3IO bit 5 "Side right")",
    R"(P3IO bit 6 "P1 start")",      R"(P3IO bit 7 "P2 start")",      R"(EXTIO bit 14 "Bass neon")",
    R"(EXTIO bit 19 "P2 pad up")",   R"(EXTIO bit 20 "P2 pad down")", R"(EXTIO bit 21 "P2 pad left")",
    R"(EXTIO bit 22 "P2 pad right")", R"(EXTIO bit 27 "P1 pad up")",  R"(EXTIO bit 28 "P1 pad down")",
    R"(EXTIO bit 29 "P1 pad left")", R"(EXTIO bit 30 "P1 pad right")", "all lamps at once"};

struct LampCase {
    const char *name;
    const char *options;
    const char *model; // as the library names it
    // Per lamp: y, n or w, the person's answer; '-' stepped on unanswered;
    // '.' a lamp this cabinet lights nothing for (stepped on, not counted).
    std::string steps;
    // Compared as whole lines, so a changed word anywhere in one fails the case. They are samples
    // with the exact lamps lit; the loop in the test covers the remaining steps more loosely.
    std::vector<std::string> lines; // each among the output, whole
    // A pattern and not a fixed text, because the P2IO HD line contains the time at which the
    // table changed. It has to match the line from end to end.
    std::string table;               // a line matching this pattern tells the table in force
};

class TestMenuPlainLampCheck : public testing::TestWithParam<LampCase> {};

// The person answers each lamp; the check counts what they said, marks what
// lights nothing here, and puts the simulated boards' view beside it.
TEST_P(TestMenuPlainLampCheck, EachLampAsThePersonSaidWithTheSimulatedBoardsBeside)
{
    const LampCase &c = GetParam();
    ASSERT_EQ(c.steps.size(), lamp_titles.size());
    std::string keys;
    std::size_t confirmed = 0, failed = 0, unchecked = 0, nothing = 0;
    for (char step : c.steps) {
        keys += step == '-' || step == '.' ? ' ' : step;
        confirmed += step == 'y';
        failed += step == 'n' || step == 'w';
        unchecked += step == '-';
        nothing += step == '.';
    }
    const std::string report = temporary_path(std::string(c.name) + ".report");
    // The timer would step on before the keys: it is set beyond the run.
    const MenuRun run = run_with_keys(keys, std::string(c.options) + " --lamp-check --lamp-step 600000 --report " + report);
    EXPECT_EQ(run.status, failed + unchecked > 0 ? 6 : 0) << run.text();
    EXPECT_THAT(run.lines, Contains(std::string("board: ") + c.model)) << run.text();
    EXPECT_THAT(run.lines, Contains(StartsWith("lamp check: 18 lamps, P3IO, EXTIO, then all at once, one every 600000 ms")))
        << run.text();
    for (std::size_t i = 0; i < lamp_titles.size(); ++i) {
        const std::string step = "lamp check " + std::to_string(i + 1) + "/18: " + lamp_titles[i] + ": ";
        const char said = c.steps[i];
        if (said == '.') {
            EXPECT_THAT(run.lines, Not(Contains(AllOf(StartsWith(step), HasSubstr("lit as named?")))))
                << step << "\n" << run.text();
            continue;
        }
        // Sent, with what the simulated board took, then the person's word.
        EXPECT_THAT(run.lines, Contains(AllOf(StartsWith(step), HasSubstr("; lit as named? y, n, w"))))
            << step << "\n" << run.text();
        if (said != '-') {
            EXPECT_THAT(run.lines, Contains(step + (said == 'y'   ? "confirmed: lit as named"
                                                    : said == 'n' ? "failed: not lit"
                                                                  : "failed: another lamp lit")))
                << step << "\n" << run.text();
        }
    }
    for (const std::string &line : c.lines)
        EXPECT_THAT(run.lines, Contains(line)) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(c.table))) << run.text();
    const std::string summary = "lamp check: " + std::to_string(18 - nothing) + " lamps: " +
                                std::to_string(confirmed) + " confirmed, " + std::to_string(failed) + " failed";
    const std::string tail = std::to_string(unchecked) + " not checked; " + std::to_string(nothing) +
                             " light nothing on this cabinet, not counted; the simulated boards took " +
                             std::to_string(18 - nothing) + " as the tables say";
    // The block at the check's end, the closing lines, the report: the same.
    EXPECT_EQ(run.count(summary), 2u) << run.text();
    EXPECT_THAT(run.lines, Contains(AllOf(StartsWith(summary), EndsWith(tail)))) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(==== lamp check ended at [0-9:.]+ \(\+[0-9.]+ s\) ====)")))
        << run.text();
    EXPECT_THAT(run.text(), Not(HasSubstr("lamps lit"))) << run.text();

    const auto written = read_lines(report);
    std::filesystem::remove(report);
    EXPECT_THAT(written, Contains(AllOf(StartsWith(summary), EndsWith(tail))));
    for (std::size_t i = 0; i < lamp_titles.size(); ++i) {
        const std::string lamp = "lamp check lamp " + std::to_string(i + 1) + " " + lamp_titles[i] + ": ";
        const char said = c.steps[i];
        const std::string word = said == '.'   ? "not counted: "
                                 : said == 'y' ? "confirmed: lit as named; the simulated "
                                 : said == '-' ? "not checked; the simulated "
                                               : "failed: ";
        EXPECT_THAT(written, Contains(StartsWith(lamp + word))) << lamp;
    }
    EXPECT_THAT(written, Contains("pad check: not run"));
}

INSTANTIATE_TEST_SUITE_P(
    Models, TestMenuPlainLampCheck,
    testing::Values(
        // An SD cabinet: P3IO bits 2 and 3 would mark it HD; its table lights nothing for them.
        LampCase{"Dragon",
                 "--simulate dragon",
                 "Dragon",
                 "yn..wyyyyyyyyyyy-y",
                 {R"(lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 0 2 as the SD table )"
                  R"(gives 0 2; lit as named? y, n, w)",
                  R"(lamp check 10/18: EXTIO bit 19 "P2 pad up": the simulated EXTIO board took lamps 19 as sent; )"
                  R"(lit as named? y, n, w)",
                  R"(lamp check lamp 3 P3IO bit 2 "HD top": not counted: lights nothing on this cabinet: the SD )"
                  R"(table has no output for it)",
                  // The start-up packets: one line, once complete.
                  "log info zorvane: Sending watchdog and initialize packets 21/21"},
                 R"(lamp table: SD table)"},
        LampCase{"Chimera",
                 "--simulate chimera",
                 "Chimera",
                 "yy..yyyyyyyyyyyyyy",
                 {R"(lamp check 2/18: P3IO bit 1 "Top right": the simulated board took outputs 1 3 as the SD table )"
                  R"(gives 1 3; lit as named? y, n, w)"},
                 R"(lamp table: SD table)"},
        LampCase{"P2io",
                 "--simulate p2io",
                 "P2IO",
                 "-y..ywyyyyyyyyyyyy",
                 {R"(lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 0 2 3 as the P2IO )"
                  R"(table gives 0 2 3; lit as named? y, n, w)",
                  R"(lamp check 9/18: EXTIO bit 14 "Bass neon": the simulated EXTIO board took lamps 14 as sent; )"
                  R"(lit as named? y, n, w)"},
                 R"(lamp table: P2IO table)"},
        // The HD table lights nothing for bits 2 to 7, and bit 14 is the
        // library's, on from the detection whatever the host sets.
        LampCase{"DragonHd",
                 "--simulate dragon --hd",
                 "Dragon",
                 "yw.......yyyyyyy-y",
                 {R"(lamp check lamp 9 EXTIO bit 14 "Bass neon": not counted: lights nothing of its own on this HD )"
                  R"(cabinet: bit 14 is the library's)",
                  R"(lamp check 10/18: EXTIO bit 19 "P2 pad up": the simulated EXTIO board took lamps 14 19 as sent; )"
                  R"(bit 14 is the library's on this HD cabinet, on since the detection; lit as named? y, n, w)"},
                 R"(lamp table: HD table)"},
        LampCase{"ChimeraHd",
                 "--simulate chimera --hd",
                 "Chimera",
                 "yy.......yyyyyyyyy",
                 {R"(lamp check 2/18: P3IO bit 1 "Top right": the simulated board took outputs 1 3 as the HD table )"
                  R"(gives 1 3; lit as named? y, n, w)"},
                 R"(lamp table: HD table)"},
        // The host's first word switches the P2IO board's table; bit 2 then
        // sends the EXTIO frame with bit 14 by itself.
        LampCase{"P2ioHd",
                 "--simulate p2io --hd",
                 "P2IO",
                 "yyny.....yyyyy-yyy",
                 {R"(lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 1 2 3 7 as the P2IO HD )"
                  R"(table gives 1 2 3 7; lit as named? y, n, w)",
                  R"(lamp check 3/18: P3IO bit 2 "HD top": the simulated board took outputs 2 3 6 as the P2IO HD table )"
                  R"(gives 2 3 6; the library sent the EXTIO frame again with bit 14 on: EXTIO board lamps 14; lit as )"
                  R"(named? y, n, w)",
                  "lamp table note: the library sets EXTIO bit 14 from P3IO bits 2 and 3"},
                 R"(lamp table: P2IO HD table since [0-9.]+ s, set by the P3IO word 0x0000000c)"}),
    [](const testing::TestParamInfo<LampCase> &info) { return std::string(info.param.name); });

// Looping, the timer starts again at the first lamp after the last, and an
// answer on a later round counts.
TEST(TestMenuPlainLampCheckLoop, TheTimerStartsAgainAtTheFirstLamp)
{
    const MenuRun run = run_menu("--simulate p2io --lamp-check --lamp-step 25 --lamp-loop --frames 1500");
    EXPECT_EQ(run.status, 6) << run.text();
    EXPECT_GE(run.count("lamp check 1/18: P3IO bit 0 \"Top left\": the simulated board took"), 2u) << run.text();
    EXPECT_THAT(run.lines, Not(Contains(StartsWith("==== lamp check ended")))) << run.text();
    EXPECT_THAT(run.lines, Contains(StartsWith("lamp check: 16 lamps: 0 confirmed, 0 failed, 16 not checked")))
        << run.text();
}

// --- The pad check ----------------------------------------------------------------

struct PadCase {
    const char *name;
    const char *options;
    std::size_t inputs;
    const char *keys; // the person's presses, one key a panel; empty: the simulated player's script
};


class TestMenuPlainPadCheck : public testing::TestWithParam<PadCase> {};

TEST_P(TestMenuPlainPadCheck, EveryInputSeen)
{
    const PadCase &c = GetParam();
    const MenuRun run = *c.keys != '\0' ? run_with_keys(c.keys, std::string(c.options) + " --pad-check")
                                         : run_menu(std::string(c.options) + " --pad-check --simulate-player all,end");
    ASSERT_EQ(run.status, 0) << run.text();
    const std::string total = std::to_string(c.inputs);
    EXPECT_THAT(run.lines, Contains(StartsWith("pad check: press and release each input, in any order: " + total +
                                               " inputs (P1 Up, P1 Dn, ")))
        << run.text();
    for (std::size_t seen = 1; seen <= c.inputs; ++seen)
        EXPECT_THAT(run.lines, Contains(MatchesRegex("pad check: .* seen, 1 press \\(" + std::to_string(seen) +
                                                     " of " + total + "\\)")))
            << run.text();
    // When done, in the block at its end, and in the closing lines.
    EXPECT_EQ(run.count("pad check: all " + total + " inputs seen"), 3u) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(==== pad check ended at [0-9:.]+ \(\+[0-9.]+ s\) ====)")))
        << run.text();
    EXPECT_THAT(run.lines, Contains("pad check input 16 P1 Up    seen    1 press")) << run.text();
    EXPECT_THAT(run.lines, Contains("problems: none")) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Cabinets, TestMenuPlainPadCheck,
                         testing::Values(PadCase{"P2io", "--simulate p2io", 17, ""},
                                         // A person's keys, a panel each, the player standing still.
                                         PadCase{"P2ioByKeys", "--simulate p2io", 17, "1234567890abdefgh"},
                                         // An HD cabinet's own four inputs are asked for too.
                                         PadCase{"DragonHd", "--simulate dragon --hd", 21, ""},
                                         PadCase{"ChimeraHdByKeys", "--simulate chimera --hd", 21,
                                                 "1234567890abdefghijkl"}),
                         [](const testing::TestParamInfo<PadCase> &info) { return std::string(info.param.name); });

// Without a script the simulated player stands still while a check runs:
// what the check sees is the person's alone, and nobody pressed anything.
TEST(TestMenuPlainPadCheck, ThePlayerStandsStillDuringTheCheckAndNothingSeenFails)
{
    const MenuRun run = run_menu("--simulate p2io --pad-check --frames 1200");
    EXPECT_EQ(run.status, 5) << run.text();
    EXPECT_THAT(run.lines, Contains(StartsWith("pad check: 0 of 17 inputs seen; missing: P1 Up, "))) << run.text();
    EXPECT_THAT(run.lines, Not(Contains(MatchesRegex("pad poll +[0-9]+ 0x0*[1-9a-f].*")))) << run.text();
}

TEST(TestMenuPlainPadCheckFlags, OneLeftOutIsMissingAStuckAndAChatteringPanelAreFlaggedAndReported)
{
    const std::string report = temporary_path("pads.report");
    const MenuRun run = run_menu("--simulate p2io --pad-check --report " + report +
                                 " --simulate-player all-but:12,hold:16:3100,chatter:18,end");
    ASSERT_EQ(run.status, 5) << run.text();
    const std::string summary = R"(16 of 17 inputs seen; missing: P2 St; flagged: P1 Up stuck \(held 3\.[1-3] s\), )"
                                R"(P1 Lt chatter \(([3-9]|1[0-9]) bounces\))";
    EXPECT_THAT(run.lines, Contains(MatchesRegex("pad check: " + summary))) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(problem at [0-9:.]+ \(\+[0-9.]+ s\): pad check: P1 Up stuck: down for 3 s)")))
        << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(problem at [0-9:.]+ \(\+[0-9.]+ s\): pad check: P1 Lt chatters: down again )"
                                                 R"(within 25 ms of coming up, 3 times)")))
        << run.text();
    EXPECT_THAT(run.lines, Not(Contains(HasSubstr("P2 St seen")))) << run.text();

    const auto written = read_lines(report);
    std::filesystem::remove(report);
    const std::string time = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \(\+[0-9]+\.[0-9]{2} s\))";
    EXPECT_THAT(written, Contains("kivio-testmenu " KIVIO_VERSION " report"));
    EXPECT_THAT(written, Contains(MatchesRegex(R"(started: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})")));
    EXPECT_THAT(written, Contains("cabinet: simulated p2io cabinet"));
    EXPECT_THAT(written, Contains("labels: " KIVIO_SHIPPED_LABELS));
    EXPECT_THAT(written, Contains(MatchesRegex("pad check: " + summary)));
    EXPECT_THAT(written, Contains("pad check input 12 P2 St    MISSING 0 presses"));
    EXPECT_THAT(written, Contains("pad check input 17 P1 Dn    seen    1 press"));
    EXPECT_THAT(written, Contains(MatchesRegex(R"(pad check input 16 P1 Up    seen    2 presses, stuck \(held 3\.[1-3] s\))")));
    EXPECT_THAT(written, Contains(MatchesRegex(R"(pad check input 18 P1 Lt    seen    ([5-9]|1[0-9]|2[01]) presses, chatter \(([3-9]|1[0-9]) bounces\))")));
    EXPECT_THAT(written, Contains("lamp check: not run"));
    EXPECT_THAT(written, Contains("problems: 2"));
    EXPECT_THAT(written, Contains(MatchesRegex("problem " + time + " pad check: P1 Up stuck: down for 3 s")));
    EXPECT_THAT(written, Contains(MatchesRegex("problem " + time + " pad check: P1 Lt chatters: .*")));
}

// --- The board lost and found, and the counters -------------------------------------

// A loss is one problem and one line of the timeline, with its times and
// length; the searches while the board is away are counted, not problems.
TEST(TestMenuPlainReport, ALossIsOneProblemAndALineOfTheTimeline)
{
    const std::string report = temporary_path("unplug.report");
    const MenuRun run = run_menu("--simulate p2io --unplug-after 100 --frames 400 --report " + report);
    ASSERT_EQ(run.status, 0) << run.text();
    const std::size_t found = run.find("board: P2IO");
    const std::size_t lost = run.find("board lost", found);
    const std::size_t none = run.find("board: none found", lost);
    const std::size_t back = run.find("board: P2IO reconnected (reconnections 1)", none);
    ASSERT_NE(back, std::string::npos) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex("repeated [5-9]x: error zorvane: " + no_board_found_line().text)))
        << run.text();
    const std::string clock = R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9])";
    const std::string loss = "loss 1: P2IO gone at " + clock + R"( \(\+[0-9.]+ s\) for [0-9]\.[0-9]{2} s, back at )" +
                             clock + R"( \(\+[0-9.]+ s\), found by the library's search [5-9])";
    EXPECT_EQ(run.count("loss 1: P2IO gone at "), 2u) << run.text(); // as it ends, and in the closing lines
    EXPECT_THAT(run.lines, Contains(MatchesRegex(loss))) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(losses: 1, [0-9]\.[0-9]{2} s away in all)"))) << run.text();
    EXPECT_THAT(run.lines, Contains("link: 0 short reads, 0 second attempts, 0 give-ups, 0 short writes, "
                                    "1 reconnections, 0 EXTIO failures"))
        << run.text();
    EXPECT_THAT(run.lines, Contains("board: P2IO, USB ids 0000:7305, bus 1 device 2")) << run.text();
    EXPECT_THAT(run.lines, Contains("EXTIO port: VCOM1, the P2IO pass-through")) << run.text();
    const std::size_t polls = run.find("400 polls in ");
    ASSERT_NE(polls, std::string::npos) << run.text();
    expect_consistent_polls(run.lines[polls], 400);

    const auto written = read_lines(report);
    std::filesystem::remove(report);
    const std::string time = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \(\+[0-9]+\.[0-9]{2} s\))";
    EXPECT_THAT(written, Contains(MatchesRegex("problem " + time + R"( board: P2IO lost at [-0-9 :.]+: the poll gave up)")));
    EXPECT_THAT(written, Contains(MatchesRegex(loss)));
    EXPECT_THAT(written, Contains(MatchesRegex(R"(board: P2IO connected since [0-9:.]+ \([0-9.]+ s\); found 2, lost 1, reconnections 1)")));
    EXPECT_THAT(written, Contains(run.lines[polls])); // the same figures in both
    EXPECT_THAT(written, Contains("problems: 1"));
}

TEST(TestMenuPlainCounters, WithoutABoardTheSearchesAreCountedAndTheRunFails)
{
    const MenuRun run = run_menu("--simulate none --frames 30");
    EXPECT_EQ(run.status, 4) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(kiv_io_init took [0-9.]+ s: no board)"))) << run.text();
    const std::size_t polls = run.find("30 polls in ");
    ASSERT_NE(polls, std::string::npos) << run.text();
    expect_consistent_polls(run.lines[polls], 30);
    EXPECT_THAT(run.lines[polls], HasSubstr(": 0 answered in 0.00 s connected (0 polls/s), 30 searches in "));
    EXPECT_THAT(run.lines, Contains("no two answered polls in a row")) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(board: none found, searching since [0-9:.]+ \([0-9.]+ s\): 30 )"
                                                 R"(searches \([0-9]+/s\); found 0, lost 0, reconnections 0)")))
        << run.text();
    EXPECT_THAT(run.lines, Contains("no board was ever found")) << run.text();
    // The start without a board is one problem, whatever the searches.
    EXPECT_THAT(run.lines, Contains("problems: 1, the latest board: no board found by kiv_io_init; the polls go on "
                                    "searching (1x)"))
        << run.text();
}

// The exit status says whether each check passed, and a report that could
// not be written is refused before anything runs.
TEST(TestMenuPlainExit, EachCheckSaysWhetherItPassedAndTheReportIsCheckedFirst)
{
    struct Case {
        const char *keys, *arguments;
        int status;
    };
    for (const Case &c : std::vector<Case>{
             {"", "--simulate p2io --pad-check --simulate-player all,end", 0},
             {"", "--simulate p2io --pad-check --simulate-player all-but:12,end", 5},
             {"", "--simulate p2io --pad-check --simulate-player all-but:17,hold:16:3100,tap:17,end", 5},
             {"yy  yyyyyyyyyyyyyy", "--simulate p2io --lamp-check --lamp-step 600000", 0},
             {"yy  yyyyyyyyyyyyyn", "--simulate p2io --lamp-check --lamp-step 600000", 6},
             {"yy  yyyyyyyyyyyyy\\n", "--simulate p2io --lamp-check --lamp-step 600000", 6},
             // On the screen's keys: the pad check, then the lamp check, then q.
             {"p1234567890abdefghpc\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\r\\rq", "--simulate p2io", 6},
         }) {
        const MenuRun run = *c.keys != '\0' ? run_with_keys(c.keys, c.arguments) : run_menu(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.keys << " " << c.arguments << "\n" << run.text();
    }
    const auto started = std::chrono::steady_clock::now();
    const MenuRun refused = run_menu("--simulate dragon --pad-check --report /nonexistent/folder/report.txt");
    EXPECT_EQ(refused.status, 2) << refused.text();
    EXPECT_THAT(refused.lines, Contains("kivio-testmenu: cannot write the report /nonexistent/folder/report.txt: No "
                                        "such file or directory"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "before kiv_io_init's 2.1 s";
}

// --- The command line ---------------------------------------------------------------

TEST(TestMenuPlainOptions, HelpNamesEveryOptionAndKeyAndVersionIsTheProjects)
{
    const MenuRun help = run_menu("--help", true);
    EXPECT_EQ(help.status, 0);
    for (const char *option : {"--simulate MODEL", "--hd", "--library PATH", "--labels FILE", "--pad-check",
                               "--lamp-check", "--lamp-step MS", "--lamp-loop", "--report FILE", "--plain", "--frames N",
                               "--unplug-after N", "--simulate-player SCRIPT", "--capture FILE", "--replay FILE",
                               "-h, --help", "-V, --version"})
        EXPECT_THAT(help.text(), HasSubstr(option)) << option;
    for (const char *key : {"  p  ", "  c  ", "  1-8  ", "  a s d f g h j k l  ", "  u  ", "  x  ", "  q  ",
                            "y: lit as named, n: not lit, w: another lamp lit", "space or Enter: next lamp", "b: back",
                            "t: the timer", "o: the timer loops", "1-9, 0, a b d e f g h i j k l press the inputs'"})
        EXPECT_THAT(help.text(), HasSubstr(key)) << key;
    for (const char *status : {"0 when a board was found and each check run passed", "4 when the run ended without",
                               "5 when the pad check did not pass", "6 when the\nlamp check did not pass",
                               "7 when neither did"})
        EXPECT_THAT(help.text(), HasSubstr(status)) << status;

    const MenuRun version = run_menu("--version", true);
    EXPECT_EQ(version.status, 0);
    // The menu's version, then the library it loads: its file, version and architecture.
    ASSERT_EQ(version.lines.size(), 2u) << version.text();
    EXPECT_EQ(version.lines[0], "kivio-testmenu " KIVIO_VERSION);
    EXPECT_THAT(version.lines[1], StartsWith("loaded: /"));
    EXPECT_THAT(version.lines[1], HasSubstr("/libkivio.so." KIVIO_VERSION ", version " KIVIO_VERSION ", "));
    EXPECT_EQ(run_menu("-V", true).text(), version.text());
}

// The other tests give values as a separate word; this one joins them with "=". Each wrong command
// line must end with status 2 and its message.
TEST(TestMenuPlainOptions, ValuesInEitherFormAndMistakesRefused)
{
    const MenuRun joined = run_menu("--simulate=p2io --frames=20 --labels=" KIVIO_SHIPPED_LABELS);
    EXPECT_EQ(joined.status, 0) << joined.text();
    EXPECT_THAT(joined.lines, Contains("simulated p2io cabinet"));
    EXPECT_THAT(joined.lines, Contains(StartsWith("20 polls in ")));

    struct Refused {
        const char *arguments;
        const char *message;
    };
    // "--simulate" stands last on the line and so has no value, while "--frames=" has an empty one
    // and gets the message about the number. In "--frames -3" the word after the option is taken
    // as its value although it begins with a dash. Player steps are checked against the simulated
    // cabinet, which is why those two cases name one.
    for (const Refused &refused : std::vector<Refused>{
             {"--simulate", "kivio-testmenu: missing value for --simulate"},
             {"--frames=", "kivio-testmenu: --frames takes a whole number"},
             {"--frames -3", "kivio-testmenu: --frames takes a whole number"},
             {"--lamp-step 0", "kivio-testmenu: --lamp-step takes a whole number from 1"},
             {"--bogus", "kivio-testmenu: unknown option --bogus"},
             {"--simulate dragn", "kivio-testmenu: unknown board model dragn (dragon, chimera, p2io or none)"},
             {"--simulate p2io --simulate-player tap:7", "kivio-testmenu: --simulate-player: step 'tap:7': the "
                                                         "cabinet has no input on pad bit 7"},
             {"--simulate p2io --simulate-player hold:16", "kivio-testmenu: --simulate-player: step 'hold:16': "
                                                           "hold takes 2 values"},
             {"--simulate-player all", "kivio-testmenu: --simulate-player needs --simulate"},
             {"--pad-check --lamp-check", "kivio-testmenu: --pad-check and --lamp-check: one check at a time"},
             {"--labels /nonexistent/labels", "kivio-testmenu: cannot read /nonexistent/labels"},
         }) {
        const MenuRun run = run_menu(refused.arguments);
        EXPECT_EQ(run.status, 2) << refused.arguments << "\n" << run.text();
        ASSERT_FALSE(run.lines.empty()) << refused.arguments;
        // The message must be the very first line, ahead of anything else the menu prints. The
        // ASSERT above keeps lines[0] from being read when there is no output.
        EXPECT_EQ(run.lines[0], refused.message) << refused.arguments;
    }
}

TEST(TestMenuPlainOptions, TheShippedLabelsByDefaultAndAFileOfInputsAloneStillReads)
{
    // No --labels is given here, so the line about the labels shows the default in use, and the
    // name in the pad line shows that it was applied.
    const MenuRun shipped = run_menu("--simulate p2io --frames 300");
    ASSERT_EQ(shipped.status, 0) << shipped.text();
    EXPECT_THAT(shipped.lines, Contains("labels: " KIVIO_SHIPPED_LABELS));
    // 0x00010000 is bit 16 alone, which the shipped file names P1 Up. The poll number is left
    // open, as it depends on when the simulated board reports the press.
    EXPECT_THAT(shipped.lines, Contains(MatchesRegex(R"(pad poll +[0-9]+ 0x00010000 active: 16\(P1 Up\))")))
        << shipped.text();

    const std::string older = temporary_path("older.txt");
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the menu starts and reads it.
    std::ofstream(older) << "# inputs alone\n16 Up\n17 Down\n";
    const MenuRun named = run_menu("--simulate p2io --pad-check --simulate-player tap:16,tap:17,end --labels " + older);
    std::filesystem::remove(older);
    ASSERT_EQ(named.status, 0) << named.text();
    // With inputs named, the check asks for these two and not for all 17 the cabinet has, and it
    // is complete after the two taps. A file without pad or lamp lines is therefore enough.
    EXPECT_THAT(named.lines, Contains("pad check: press and release each input, in any order: 2 inputs (Up, Down)"));
    EXPECT_THAT(named.lines, Contains("pad check: all 2 inputs seen")) << named.text();
}

// --capture hands the library the variable: the run's capture is there
// afterwards, named as given (relative to where the menu started), and
// tshark reads its transfers.
TEST(TestMenuPlainOptions, CaptureNamesTheFileTheLibraryRecordsInto)
{
    // A folder of its own for this process, so that everything the run leaves there goes with one
    // removal at the end.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kivio-menu-" + std::to_string(getpid()));
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / "menu.pcapng";
    const MenuRun run = run_menu("--simulate p2io --frames 100 --capture " + file.string());
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_THAT(run.lines, Contains("log info zorvane: Capture to " + file.string())) << run.text();
    // The filter keeps the transfers of endpoint 0x83, whose top bit marks it as an input to the
    // host. tshark prints one line for each packet that passes, and its own messages are thrown
    // away so that they are not counted.
    FILE *pipe = popen(("tshark -r " + file.string() + " -Y 'usb.endpoint_address == 0x83' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int lines = 0;
    // Reads to the end before closing the pipe, and counts newlines only, so the wording of
    // tshark's lines does not matter.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        lines += c == '\n' ? 1 : 0;
    // pclose() waits for tshark and returns its status. It is not 0 when the file cannot be read
    // as a capture or when tshark is not installed, so the test fails there rather than being
    // skipped.
    EXPECT_EQ(pclose(pipe), 0);
    // Two packets for each of the 100 polls make 200. It is a lower bound, since further transfers
    // on the same endpoint do no harm.
    EXPECT_GE(lines, 2 * 100) << "a submission and a completion for each poll's read at least";
    std::filesystem::remove_all(folder);
}
} // namespace
