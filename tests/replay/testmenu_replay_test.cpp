// kivio-testmenu --replay: the committed P2IO capture shown as it happened,
// line by line, with the verdict at the end; an edited capture fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_file.h"
#include "command_output.h"
#include "settings_dir.h"

namespace {

struct MenuRun : CommandOutput {
    bool has(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::size_t index(const std::string &prefix) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return i;
        return lines.size();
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
    const std::string command =
        std::string(KIVIO_TESTMENU) + " --plain --library " KIVIO_LIBRARY " " + arguments + " 2>&1";
    MenuRun run;
    static_cast<CommandOutput &>(run) = run_command(command);
    // The stand-in input library on the search path, as the captures' host
    // had its own, draws the menu's warning that it would be called.
    std::erase_if(run.lines, [](const std::string &line) { return line.rfind("warning: libvelmora.so found at ", 0) == 0; });
    return run;
}

const std::string p2io_capture = std::string(KIVIO_CAPTURES) + "/p2io.pcapng";

TEST(TestMenuReplay, ShowsTheCaptureAsItHappened)
{
    const MenuRun run = run_menu("--replay " + p2io_capture);
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_EQ(run.lines.front(), "replayed p2io cabinet") << run.text();
    // The pads the capture's frames held (named by the shipped labels), the
    // lamp words its host set and what the replayed board took, the loss and
    // the reconnection.
    for (const char *line : {"pad poll      1 0x00010000 active: 16(P1 Up)", "pad poll      2 0x00000400 active: 10(P2 Lt)",
                             "extio 0x00004000 -> EXTIO board frame 80 00 40 40 lamps: 14 (frames 1)", "board lost",
                             "board: P2IO reconnected (reconnections 1)", "replay: as recorded"})
        EXPECT_TRUE(run.has(line)) << line << "\n" << run.text();
    EXPECT_LT(run.index("board lost"), run.index("board: P2IO reconnected"));
    EXPECT_EQ(run.lines.back(), "replay: as recorded");
}

TEST(TestMenuReplay, EndsInFailureWhereTheLibraryDiverges)
{
    // The first input frame's pad byte edited: the player held another pad.
    std::vector<std::uint8_t> bytes = sim::read_file_bytes(p2io_capture);
    const sim::CaptureFile file = sim::parse_capture(bytes);
    const auto frame = std::find_if(file.packets.begin(), file.packets.end(), [](const sim::CapturePacket &p) {
        return p.interface == 0 && p.data.size() > 28 && (p.data[16] & 1) != 0 && p.data[21] == 0x83;
    });
    ASSERT_NE(frame, file.packets.end());
    const auto at = std::search(bytes.begin(), bytes.end(), frame->data.begin(), frame->data.end());
    ASSERT_NE(at, bytes.end());
    at[28] ^= 0x02;
    SettingsDirectory directory;
    const std::string edited = (std::filesystem::current_path() / "edited.pcapng").string();
    {
        FILE *out = std::fopen(edited.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }

    const MenuRun run = run_menu("--replay " + edited);
    EXPECT_EQ(run.status, 3) << run.text();
    EXPECT_TRUE(run.has("pad poll      1 0x00030000 active: 16(P1 Up) 17(P1 Dn)")) << run.text();
    EXPECT_EQ(run.lines.back().rfind("replay: diverged from the capture, first at record ", 0), 0u) << run.text();
    EXPECT_NE(run.lines.back().find("kiv_io_read_pad: recorded [0x00010000], replayed [0x00030000], after record " +
                                    std::to_string(frame->number)),
              std::string::npos)
        << run.lines.back();
}

TEST(TestMenuReplay, TakesNothingElseFromTheOperator)
{
    const MenuRun run = run_menu("--replay " + p2io_capture + " --simulate dragon");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.lines.front(),
              "kivio-testmenu: --replay takes its cabinet, its pads and its lamp words from the capture");
}

} // namespace
