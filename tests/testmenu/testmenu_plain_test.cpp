// kivio-testmenu's line mode on each simulated cabinet: the facts it prints
// are those the simulated boards and the library's log show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "expected_log.h"
#include "print_case.h"

namespace {
using testing::Contains;
using testing::HasSubstr;

struct MenuRun {
    std::vector<std::string> lines;
    int status = -1;

    std::size_t find(const std::string &prefix, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
    std::string text() const
    {
        std::string all;
        for (const auto &line : lines)
            all += line + "\n";
        return all;
    }
};

MenuRun run_menu(const std::string &arguments)
{
    // The menu starts itself again beneath umockdev's preload, which has to
    // come ahead of the sanitizer runtimes.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 0);
    const std::string command = std::string(KIVIO_TESTMENU) + " --plain --library " KIVIO_LIBRARY " " + arguments;
    MenuRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        run.lines.push_back(line);
    }
    run.status = pclose(pipe);
    return run;
}

// The pad words printed, in order.
std::vector<std::uint32_t> pad_words(const MenuRun &run)
{
    static const std::regex pad(R"(^pad poll +\d+ 0x([0-9a-f]{8}) active: .*)");
    std::vector<std::uint32_t> words;
    for (const auto &line : run.lines) {
        std::smatch match;
        if (std::regex_match(line, match, pad))
            words.push_back(static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16)));
    }
    return words;
}

struct ModelCase {
    const char *name;
    const char *option;
    const char *model;    // as the library names it
    const char *lamps;    // the lamp decision it logs, if any
    const char *lit_bit0; // board outputs lit for the P3IO word 0x01
    const char *lit_bit1; // and for 0x02
};

class TestMenuPlain : public testing::TestWithParam<ModelCase> {};

TEST_P(TestMenuPlain, ShowsTheBoardPadsAndTheLampsItLit)
{
    const ModelCase &c = GetParam();
    const MenuRun run = run_menu(std::string("--simulate ") + c.option + " --cycle-lamps --frames 1000");
    ASSERT_EQ(run.status, 0) << run.text();

    EXPECT_THAT(run.lines, Contains(std::string("board: ") + c.model)) << run.text();
    if (*c.lamps != '\0')
        EXPECT_THAT(run.lines, Contains(std::string("lamps: ") + c.lamps)) << run.text();
    else
        EXPECT_THAT(run.lines, testing::Not(Contains(testing::StartsWith("lamps: ")))) << run.text();

    // The simulated player steps on one pad at a time.
    std::set<std::uint32_t> pressed;
    for (std::uint32_t word : pad_words(run)) {
        if (word != 0) {
            EXPECT_EQ(word & (word - 1), 0u) << std::hex << word;
            pressed.insert(word);
        }
    }
    EXPECT_GE(pressed.size(), 2u) << run.text();

    EXPECT_THAT(run.lines, Contains(testing::StartsWith(std::string("p3io 0x00000001 -> board lit: ") + c.lit_bit0 +
                                                        " (lamp commands")))
        << run.text();
    EXPECT_THAT(run.lines, Contains(testing::StartsWith(std::string("p3io 0x00000002 -> board lit: ") + c.lit_bit1 +
                                                        " (lamp commands")))
        << run.text();
    // The EXTIO words reach the EXTIO board, over the serial line or through
    // the P2IO pass-through, as the frames of the lamps they set.
    EXPECT_THAT(run.lines,
                Contains(testing::StartsWith("extio 0x00004000 -> EXTIO board frame 80 00 40 40 lamps: 14 ")))
        << run.text();
    EXPECT_THAT(run.lines,
                Contains(testing::StartsWith("extio 0x00080000 -> EXTIO board frame 80 08 00 08 lamps: 19 ")))
        << run.text();
    EXPECT_NE(run.find("1000 polls in "), std::string::npos) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Models, TestMenuPlain,
                         testing::Values(ModelCase{"Dragon", "dragon", "Dragon", "SD", "0 2", "1 3"},
                                         ModelCase{"Chimera", "chimera", "Chimera", "SD", "0 2", "1 3"},
                                         // P2IO boards log no lamp decision; bits 2 and 3 are always lit.
                                         ModelCase{"P2io", "p2io", "P2IO", "", "0 2 3", "1 2 3"}),
                         [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

TEST(TestMenuPlainHd, AnHdCabinetIsDecidedFromItsFirstLampWord)
{
    const MenuRun run = run_menu("--simulate dragon --hd --cycle-lamps --frames 1000");
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_THAT(run.lines, Contains("lamps: HD")) << run.text();
    // The HD table lights outputs 0 and 2 for bit 0, as the SD one does, but
    // nothing for the bits that mark the cabinet HD.
    EXPECT_THAT(run.lines, Contains(testing::StartsWith("p3io 0x00000004 -> board lit: - "))) << run.text();
    EXPECT_THAT(run.lines, Contains(testing::StartsWith("p3io 0x00000001 -> board lit: 0 2 "))) << run.text();
    // An HD cabinet's EXTIO bit 14 is the library's to set: the word the host
    // set without it lights it all the same.
    EXPECT_THAT(run.lines,
                Contains(testing::StartsWith("extio 0x00080000 -> EXTIO board frame 80 08 40 48 lamps: 14 19 ")))
        << run.text();
    // The HD cabinet's own inputs come through as pad bits 0 to 3.
    bool low_bit = false;
    for (std::uint32_t word : pad_words(run))
        low_bit = low_bit || (word & 0x0F) != 0;
    EXPECT_TRUE(low_bit) << run.text();
}

class TestMenuUnplug : public testing::TestWithParam<ModelCase> {};

TEST_P(TestMenuUnplug, ShowsTheLossAndTheReconnection)
{
    const ModelCase &c = GetParam();
    const MenuRun run = run_menu(std::string("--simulate ") + c.option + " --unplug-after 100 --frames 400");
    ASSERT_EQ(run.status, 0) << run.text();
    const std::size_t found = run.find(std::string("board: ") + c.model);
    const std::size_t lost = run.find("board lost", found);
    const std::size_t none = run.find("board: none found", lost);
    const std::size_t back = run.find(std::string("board: ") + c.model + " reconnected (reconnections 1)", none);
    ASSERT_NE(found, std::string::npos) << run.text();
    ASSERT_NE(lost, std::string::npos) << run.text();
    ASSERT_NE(none, std::string::npos) << run.text();
    ASSERT_NE(back, std::string::npos) << run.text();
    // The searches while it was away are counted, not printed each time.
    EXPECT_THAT(run.lines,
                Contains(testing::MatchesRegex("repeated [5-9]x: error zorvane: " + no_board_found_line().text)))
        << run.text();
    // The pads move again after the reconnection.
    std::set<std::uint32_t> after;
    static const std::regex pad(R"(^pad poll +\d+ 0x([0-9a-f]{8}) active: .*)");
    for (std::size_t i = back; i < run.lines.size(); ++i) {
        std::smatch match;
        if (std::regex_match(run.lines[i], match, pad))
            after.insert(static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16)));
    }
    EXPECT_GE(after.size(), 2u) << run.text();
}

INSTANTIATE_TEST_SUITE_P(Models, TestMenuUnplug,
                         testing::Values(ModelCase{"Dragon", "dragon", "Dragon", "", "", ""},
                                         ModelCase{"P2io", "p2io", "P2IO", "", "", ""}),
                         [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

TEST(TestMenuPlainOptions, ALabelFileNamesThePadsAndABadOneIsRefused)
{
    const MenuRun named = run_menu("--simulate p2io --frames 300 --labels " KIVIO_SHIPPED_LABELS);
    ASSERT_EQ(named.status, 0) << named.text();
    EXPECT_THAT(named.lines, Contains(testing::MatchesRegex(R"(pad poll +[0-9]+ 0x00010000 active: 16\(P1 Up\))")))
        << named.text();

    const MenuRun refused = run_menu("--simulate p2io --frames 10 --labels /nonexistent/labels 2>&1");
    EXPECT_EQ(WEXITSTATUS(refused.status), 2);
    EXPECT_THAT(refused.text(), HasSubstr("cannot read /nonexistent/labels"));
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
