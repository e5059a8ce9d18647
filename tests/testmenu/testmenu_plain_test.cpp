// kivio-testmenu's line mode on each simulated cabinet: the lamp check and
// the pad check as a simulated player and the simulated boards make them,
// the report file, the counters and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
using testing::Contains;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

struct MenuRun : CommandOutput {
    std::size_t find(const std::string &prefix, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
    std::size_t count(const std::string &part) const
    {
        std::size_t found = 0;
        for (const auto &line : lines)
            found += line.find(part) != std::string::npos;
        return found;
    }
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
MenuRun run_menu(const std::string &arguments, bool bare = false)
{
    // The menu starts itself again beneath umockdev's preload, which has to
    // come ahead of the sanitizer runtimes.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 0);
    const std::string command =
        std::string(KIVIO_TESTMENU) + (bare ? " " : " --plain --library " KIVIO_LIBRARY " ") + arguments + " 2>&1";
    MenuRun run;
    static_cast<CommandOutput &>(run) = run_command(command);
    return run;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string temporary_path(const std::string &name)
{
    return (std::filesystem::temp_directory_path() / ("kivio-menu-" + std::to_string(getpid()) + "-" + name)).string();
}

// The "N polls in T s (R polls/s), S of them searches" line: the rate is the
// count over the time, as shown.
void expect_consistent_polls(const std::string &line, long polls)
{
    static const std::regex figures(
        R"(^(\d+) polls in (\d+\.\d\d) s \((\d+) polls/s\), (\d+) of them searches without a board$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, figures)) << line;
    EXPECT_EQ(std::stol(match[1]), polls) << line;
    const double seconds = std::stod(match[2]);
    ASSERT_GT(seconds, 0) << line;
    // The time is shown to 10 ms: the rate lies within what that leaves open.
    EXPECT_GE(std::stod(match[3]) + 0.5, polls / (seconds + 0.005)) << line;
    EXPECT_LE(std::stod(match[3]) - 0.5, polls / std::max(seconds - 0.005, 0.001)) << line;
    EXPECT_LE(std::stol(match[4]), polls) << line;
}

// --- The lamp check -------------------------------------------------------------

const std::vector<std::string> sd_lamps{
    R"(P3IO bit 0 "Top left")",      R"(P3IO bit 1 "Top right")",     R"(P3IO bit 4 "Side left")",
    R"(P3IO bit 5 "Side right")",    R"(P3IO bit 6 "P1 start")",      R"(P3IO bit 7 "P2 start")",
    R"(EXTIO bit 14 "Bass neon")",   R"(EXTIO bit 19 "P2 pad up")",   R"(EXTIO bit 20 "P2 pad down")",
    R"(EXTIO bit 21 "P2 pad left")", R"(EXTIO bit 22 "P2 pad right")", R"(EXTIO bit 27 "P1 pad up")",
    R"(EXTIO bit 28 "P1 pad down")", R"(EXTIO bit 29 "P1 pad left")", R"(EXTIO bit 30 "P1 pad right")"};
const std::vector<std::string> hd_lamps{
    R"(P3IO bit 0 "Top left")",      R"(P3IO bit 1 "Top right")",     R"(P3IO bit 2 "HD top")",
    R"(P3IO bit 3 "HD side")",       R"(EXTIO bit 14 "Bass neon")",   R"(EXTIO bit 19 "P2 pad up")",
    R"(EXTIO bit 20 "P2 pad down")", R"(EXTIO bit 21 "P2 pad left")", R"(EXTIO bit 22 "P2 pad right")",
    R"(EXTIO bit 27 "P1 pad up")",   R"(EXTIO bit 28 "P1 pad down")", R"(EXTIO bit 29 "P1 pad left")",
    R"(EXTIO bit 30 "P1 pad right")"};

struct LampCase {
    const char *name;
    const char *options;
    const char *model; // as the library names it
    bool hd;
    std::vector<std::string> lines; // each among the output, whole
    std::string table;               // a line matching this pattern tells the table in force
};


class TestMenuPlainLampCheck : public testing::TestWithParam<LampCase> {};

TEST_P(TestMenuPlainLampCheck, EachLampReachesTheBoardAsItsTableSays)
{
    const LampCase &c = GetParam();
    const std::string report = temporary_path(std::string(c.name) + ".report");
    const MenuRun run =
        run_menu(std::string(c.options) + " --lamp-check --lamp-step 30 --simulate-player end --report " + report);
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_THAT(run.lines, Contains(std::string("board: ") + c.model)) << run.text();
    const auto &lamps = c.hd ? hd_lamps : sd_lamps;
    const std::string total = std::to_string(lamps.size());
    EXPECT_THAT(run.lines, Contains("lamp check: " + total + " lamps, P3IO then EXTIO, one every 30 ms")) << run.text();
    // One line per lamp, in turn, named, and on the board as the table says.
    std::size_t at = 0;
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        const std::string step = "lamp check " + std::to_string(i + 1) + "/" + total + ": " + lamps[i] + ": ";
        at = run.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << run.text();
        EXPECT_THAT(run.lines[at], Not(HasSubstr("WRONG"))) << run.text();
        EXPECT_THAT(run.lines[at], ContainsRegex(" as (the .* gives|sent)")) << run.text();
    }
    for (const std::string &line : c.lines)
        EXPECT_THAT(run.lines, Contains(line)) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(c.table))) << run.text();
    EXPECT_THAT(run.lines, Contains("lamp check: " + total + " of " + total + " lamps lit; the boards showed " +
                                    total + " as the tables say"))
        << run.text();
    EXPECT_THAT(run.lines, Contains("problems: none")) << run.text();

    // The report has each lamp with what the board lit.
    const auto written = read_lines(report);
    std::filesystem::remove(report);
    EXPECT_THAT(written, Contains("lamp check: " + total + " of " + total + " lamps lit; the boards showed " +
                                  total + " as the tables say"));
    EXPECT_THAT(written, Contains(StartsWith("lamp check lamp 1 " + lamps[0] + ": board lit ")));
    EXPECT_THAT(written, Contains("pad check: not run"));
    EXPECT_THAT(written, Contains("problems: 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Models, TestMenuPlainLampCheck,
    testing::Values(
        LampCase{"Dragon",
                 "--simulate dragon",
                 "Dragon",
                 false,
                 {R"(lamp check 1/15: P3IO bit 0 "Top left": board lit 0 2 as the SD table gives 0 2)",
                  R"(lamp check 3/15: P3IO bit 4 "Side left": board lit 4 as the SD table gives 4)",
                  R"(lamp check 8/15: EXTIO bit 19 "P2 pad up": EXTIO board lamps 19 as sent)",
                  // The start-up packets: one line, once complete.
                  "log info zorvane: Sending watchdog and initialize packets 21/21"},
                 R"(lamp table: SD table)"},
        LampCase{"Chimera",
                 "--simulate chimera",
                 "Chimera",
                 false,
                 {R"(lamp check 2/15: P3IO bit 1 "Top right": board lit 1 3 as the SD table gives 1 3)",
                  R"(lamp check 15/15: EXTIO bit 30 "P1 pad right": EXTIO board lamps 30 as sent)"},
                 R"(lamp table: SD table)"},
        LampCase{"P2io",
                 "--simulate p2io",
                 "P2IO",
                 false,
                 {R"(lamp check 1/15: P3IO bit 0 "Top left": board lit 0 2 3 as the P2IO table gives 0 2 3)",
                  R"(lamp check 7/15: EXTIO bit 14 "Bass neon": EXTIO board lamps 14 as sent)"},
                 R"(lamp table: P2IO table)"},
        // The HD table lights nothing for bits 2 and 3, and bit 14 is on
        // from the detection whatever the host sets.
        LampCase{"DragonHd",
                 "--simulate dragon --hd",
                 "Dragon",
                 true,
                 {R"(lamp check 1/13: P3IO bit 0 "Top left": board lit 0 2 as the HD table gives 0 2)",
                  R"(lamp check 3/13: P3IO bit 2 "HD top": board lit - as the HD table gives -)",
                  R"(lamp check 6/13: EXTIO bit 19 "P2 pad up": EXTIO board lamps 14 19 as sent; bit 14 is the )"
                  R"(library's on this HD cabinet, on since the detection)"},
                 R"(lamp table: HD table)"},
        // The host's first word switches the P2IO board's table; bit 2 then
        // sends the EXTIO frame with bit 14 by itself, and bit 14 asked for
        // alone stays dark.
        LampCase{"P2ioHd",
                 "--simulate p2io --hd",
                 "P2IO",
                 true,
                 {R"(lamp check 1/13: P3IO bit 0 "Top left": board lit 1 2 3 7 as the P2IO HD table gives 1 2 3 7)",
                  R"(lamp check 3/13: P3IO bit 2 "HD top": board lit 2 3 6 as the P2IO HD table gives 2 3 6; the )"
                  R"(library sent the EXTIO frame again with bit 14 on: EXTIO board lamps 14)",
                  R"(lamp check 5/13: EXTIO bit 14 "Bass neon": EXTIO board lamps - as sent; bit 14 is the )"
                  R"(library's on this HD cabinet, following P3IO bits 2 and 3)",
                  "lamp table note: the library sets EXTIO bit 14 from P3IO bits 2 and 3"},
                 R"(lamp table: P2IO HD table since [0-9.]+ s, set by the P3IO word 0x0000000c)"}),
    [](const testing::TestParamInfo<LampCase> &info) { return std::string(info.param.name); });

// --- The pad check ----------------------------------------------------------------

struct PadCase {
    const char *name;
    const char *options;
    std::size_t inputs;
};


class TestMenuPlainPadCheck : public testing::TestWithParam<PadCase> {};

TEST_P(TestMenuPlainPadCheck, EveryInputSeen)
{
    const PadCase &c = GetParam();
    const MenuRun run = run_menu(std::string(c.options) + " --pad-check --simulate-player all,end");
    ASSERT_EQ(run.status, 0) << run.text();
    const std::string total = std::to_string(c.inputs);
    EXPECT_THAT(run.lines, Contains(StartsWith("pad check: press and release each input, in any order: " + total +
                                               " inputs (P1 Up, P1 Dn, ")))
        << run.text();
    for (std::size_t seen = 1; seen <= c.inputs; ++seen)
        EXPECT_THAT(run.lines, Contains(MatchesRegex("pad check: .* seen, 1 press \\(" + std::to_string(seen) +
                                                     " of " + total + "\\)")))
            << run.text();
    EXPECT_EQ(run.count("pad check: all " + total + " inputs seen"), 2u) << run.text(); // when done, and at the end
    EXPECT_THAT(run.lines, Contains("problems: none")) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Cabinets, TestMenuPlainPadCheck,
                         testing::Values(PadCase{"P2io", "--simulate p2io", 17},
                                         // An HD cabinet's own four inputs are asked for too.
                                         PadCase{"DragonHd", "--simulate dragon --hd", 21}),
                         [](const testing::TestParamInfo<PadCase> &info) { return std::string(info.param.name); });

TEST(TestMenuPlainPadCheckFlags, OneLeftOutIsMissingAStuckAndAChatteringPanelAreFlaggedAndReported)
{
    const std::string report = temporary_path("pads.report");
    const MenuRun run = run_menu("--simulate p2io --pad-check --report " + report +
                                 " --simulate-player all-but:12,hold:16:3100,chatter:18,end");
    ASSERT_EQ(run.status, 0) << run.text();
    const std::string summary = R"(16 of 17 inputs seen; missing: P2 St; flagged: P1 Up stuck \(held 3\.[1-3] s\), )"
                                R"(P1 Lt chatter \(([3-9]|1[0-9]) bounces\))";
    EXPECT_THAT(run.lines, Contains(MatchesRegex("pad check: " + summary))) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(problem at [0-9.]+ s: pad check: P1 Up stuck: down for 3 s)")))
        << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(problem at [0-9.]+ s: pad check: P1 Lt chatters: down again )"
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

TEST(TestMenuPlainReport, TheSearchesWhileUnpluggedAreOneProblemWithItsTimesAndCount)
{
    const std::string report = temporary_path("unplug.report");
    const MenuRun run = run_menu("--simulate p2io --unplug-after 100 --frames 400 --report " + report);
    ASSERT_EQ(run.status, 0) << run.text();
    const std::size_t found = run.find("board: P2IO");
    const std::size_t lost = run.find("board lost", found);
    const std::size_t none = run.find("board: none found", lost);
    const std::size_t back = run.find("board: P2IO reconnected (reconnections 1)", none);
    ASSERT_NE(back, std::string::npos) << run.text();
    // The searches while it was away are counted, not printed each time.
    EXPECT_THAT(run.lines, Contains(MatchesRegex("repeated [5-9]x: error zorvane: " + no_board_found_line().text)))
        << run.text();
    const std::size_t polls = run.find("400 polls in ");
    ASSERT_NE(polls, std::string::npos) << run.text();
    expect_consistent_polls(run.lines[polls], 400);

    const auto written = read_lines(report);
    std::filesystem::remove(report);
    const std::string time = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \(\+[0-9]+\.[0-9]{2} s\))";
    EXPECT_THAT(written, Contains(MatchesRegex("problem " + time + " to " + time +
                                               R"(, [5-9] times: error zorvane: No supported boards found!)")));
    EXPECT_THAT(written, Contains(MatchesRegex(R"(board: P2IO connected since [0-9.]+ s; found 2, lost 1, reconnections 1)")));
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
    EXPECT_THAT(run.lines[polls], HasSubstr("30 of them searches without a board"));
    EXPECT_THAT(run.lines, Contains("no two answered polls in a row")) << run.text();
    EXPECT_THAT(run.lines, Contains(MatchesRegex(R"(board: none found, searching since 0\.[0-9] s: 30 searches )"
                                                 R"(\([0-9]+/s\); found 0, lost 0, reconnections 0)")))
        << run.text();
    EXPECT_THAT(run.lines, Contains("no board was ever found")) << run.text();
    EXPECT_THAT(run.lines, Contains("problems: 1, the latest error zorvane: No supported boards found! (31x)"))
        << run.text();
}

// --- The command line ---------------------------------------------------------------

TEST(TestMenuPlainOptions, HelpNamesEveryOptionAndKeyAndVersionIsTheProjects)
{
    const MenuRun help = run_menu("--help", true);
    EXPECT_EQ(help.status, 0);
    for (const char *option : {"--simulate MODEL", "--hd", "--library PATH", "--labels FILE", "--pad-check",
                               "--lamp-check", "--lamp-step MS", "--report FILE", "--plain", "--frames N",
                               "--unplug-after N", "--simulate-player SCRIPT", "--capture FILE", "--replay FILE",
                               "-h, --help", "-V, --version"})
        EXPECT_THAT(help.text(), HasSubstr(option)) << option;
    for (const char *key : {"  p  ", "  c  ", "  1-8  ", "  a s d f g h j k l  ", "  u  ", "  x  ", "  q  ",
                            "space or n", "b: back", "t: the timer"})
        EXPECT_THAT(help.text(), HasSubstr(key)) << key;
    EXPECT_THAT(help.text(), HasSubstr("4 when the run ended without ever finding\na board"));

    const MenuRun version = run_menu("--version", true);
    EXPECT_EQ(version.status, 0);
    // The menu's version, then the library it loads: its file, version and architecture.
    ASSERT_EQ(version.lines.size(), 2u) << version.text();
    EXPECT_EQ(version.lines[0], "kivio-testmenu " KIVIO_VERSION);
    EXPECT_THAT(version.lines[1], StartsWith("loaded: /"));
    EXPECT_THAT(version.lines[1], HasSubstr("/libkivio.so." KIVIO_VERSION ", version " KIVIO_VERSION ", "));
    EXPECT_EQ(run_menu("-V", true).text(), version.text());
}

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
        EXPECT_EQ(run.lines[0], refused.message) << refused.arguments;
    }
}

TEST(TestMenuPlainOptions, TheShippedLabelsByDefaultAndAFileOfInputsAloneStillReads)
{
    const MenuRun shipped = run_menu("--simulate p2io --frames 300");
    ASSERT_EQ(shipped.status, 0) << shipped.text();
    EXPECT_THAT(shipped.lines, Contains("labels: " KIVIO_SHIPPED_LABELS));
    EXPECT_THAT(shipped.lines, Contains(MatchesRegex(R"(pad poll +[0-9]+ 0x00010000 active: 16\(P1 Up\))")))
        << shipped.text();

    const std::string older = temporary_path("older.txt");
    std::ofstream(older) << "# inputs alone\n16 Up\n17 Down\n";
    const MenuRun named = run_menu("--simulate p2io --pad-check --simulate-player tap:16,tap:17,end --labels " + older);
    std::filesystem::remove(older);
    ASSERT_EQ(named.status, 0) << named.text();
    EXPECT_THAT(named.lines, Contains("pad check: press and release each input, in any order: 2 inputs (Up, Down)"));
    EXPECT_THAT(named.lines, Contains("pad check: all 2 inputs seen")) << named.text();
}

// --capture hands the library the variable: the run's capture is there
// afterwards, named as given (relative to where the menu started), and
// tshark reads its transfers.
TEST(TestMenuPlainOptions, CaptureNamesTheFileTheLibraryRecordsInto)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kivio-menu-" + std::to_string(getpid()));
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / "menu.pcapng";
    const MenuRun run = run_menu("--simulate p2io --frames 100 --capture " + file.string());
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_THAT(run.lines, Contains("log info zorvane: Capture to " + file.string())) << run.text();
    FILE *pipe = popen(("tshark -r " + file.string() + " -Y 'usb.endpoint_address == 0x83' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int lines = 0;
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_GE(lines, 2 * 100) << "a submission and a completion for each poll's read at least";
    std::filesystem::remove_all(folder);
}
} // namespace
