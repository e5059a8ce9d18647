// kivio-testmenu --replay: the committed P2IO capture shown as it happened,
// line by line, with the verdict at the end; an edited capture fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_file.h"
#include "command_output.h"
#include "recording.h"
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
    for (const char *line :
         {"pad poll      1 0x00010000 active: 16(P1 Up)", "pad poll      2 0x00000400 active: 10(P2 Lt)",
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

std::string write_file(const std::string &name, const std::vector<std::uint8_t> &bytes)
{
    const std::string path = (std::filesystem::current_path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A capture damaged after its first records: what came before replays as
// recorded, and the verdict is the damage's, with a status of its own.
struct DamageCase {
    const char *name;
    // The damaged bytes, and the byte where the damage begins.
    std::pair<std::vector<std::uint8_t>, std::size_t> (*damage)(std::vector<std::uint8_t>);
    const char *reason;
};

// The offset of the n-th block of a pcapng file.
std::size_t block_at(const std::vector<std::uint8_t> &bytes, int n)
{
    std::size_t at = 0;
    for (int i = 0; i < n; ++i)
        at += bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<std::size_t>(bytes[at + 7]) << 24;
    return at;
}

void set_length(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t length)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

const DamageCase damage_cases[] = {
    {"CutInHalf",
     [](std::vector<std::uint8_t> b) {
         const std::size_t whole = b.size();
         std::size_t at = 0;
         for (int n = 1; block_at(b, n) <= whole / 2; ++n)
             at = block_at(b, n);
         b.resize(at + 20); // inside the next block, past its header
         return std::make_pair(b, at);
     },
     "pcapng: the file ends inside a block of length "},
    {"BlockOfLengthZero",
     [](std::vector<std::uint8_t> b) {
         const std::size_t at = block_at(b, 60);
         set_length(b, at, 0);
         return std::make_pair(b, at);
     },
     "pcapng: a block of length 0"},
    {"BlockOfAHugeLength",
     [](std::vector<std::uint8_t> b) {
         const std::size_t at = block_at(b, 60);
         set_length(b, at, 0x7FFFFFF0);
         return std::make_pair(b, at);
     },
     "pcapng: a block of length 2147483632, longer than any capture's"},
};

class TestMenuDamagedReplay : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TestMenuDamagedReplay, ReplaysWhatCameBeforeAndSaysWhere)
{
    const DamageCase &c = GetParam();
    SettingsDirectory directory;
    const auto [bytes, at] = c.damage(sim::read_file_bytes(p2io_capture));
    const std::string path = write_file("damaged.pcapng", bytes);
    std::size_t before = 0;
    for (const sim::CapturePacket &packet : sim::parse_capture(sim::read_file_bytes(p2io_capture)).packets)
        before += packet.offset < at ? 1 : 0;

    const MenuRun run = run_menu("--replay " + path);
    EXPECT_EQ(run.status, 8) << run.text();
    const std::string verdict = "replay: capture damaged at byte " + std::to_string(at) + " (" + c.reason;
    EXPECT_EQ(run.lines.back().rfind(verdict, 0), 0u) << run.text();
    EXPECT_NE(run.lines.back().find("); the " + std::to_string(before) + " records before it replayed as recorded"),
              std::string::npos)
        << run.lines.back();
}

INSTANTIATE_TEST_SUITE_P(Damage, TestMenuDamagedReplay, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What is no capture is refused at its first bytes, however long it is.
TEST(TestMenuReplay, RefusesWhatIsNoCaptureAtItsFirstBytes)
{
    const auto start = std::chrono::steady_clock::now();
    const MenuRun run = run_menu("--replay /dev/zero");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines.back(), "kivio-testmenu: cannot replay the cabinet: not a pcap or pcapng file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A FIFO waits a few seconds for its writer, saying so, and no more; a
// signal ends the wait at once.
struct FifoCase {
    const char *name;
    const char *signal; // sent after a second, or nothing
    const char *ending;
};

class TestMenuFifoReplay : public ::testing::TestWithParam<FifoCase> {};

TEST_P(TestMenuFifoReplay, WaitsAFewSecondsForAWriter)
{
    const FifoCase &c = GetParam();
    SettingsDirectory directory;
    const std::string fifo = (std::filesystem::current_path() / "capture.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const MenuRun run =
        run_menu(std::string("--replay ") + fifo + " 2>&1 & menu=$!; " +
                 (c.signal != nullptr ? std::string("sleep 1; kill -") + c.signal + " $menu; " : "") + "wait $menu");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_TRUE(run.has("kivio-testmenu: waiting up to 5 s for a writer to " + fifo)) << run.text();
    EXPECT_EQ(run.lines.back().rfind(std::string("kivio-testmenu: cannot replay the cabinet: ") + c.ending, 0), 0u)
        << run.text();
    EXPECT_LT(took, std::chrono::seconds(c.signal != nullptr ? 4 : 15));
}

INSTANTIATE_TEST_SUITE_P(Fifo, TestMenuFifoReplay,
                         ::testing::Values(FifoCase{"NoWriter", nullptr, "no writer came to "},
                                           FifoCase{"Sigterm", "TERM", "interrupted"},
                                           FifoCase{"Sigint", "INT", "interrupted"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A capture replayed as it comes through a FIFO, in two writes a second
// apart, as a capture running into it (KIVIO_CAPTURE=FIFO) writes it.
TEST(TestMenuReplay, ReplaysACaptureAsItComesThroughAFifo)
{
    SettingsDirectory directory;
    const std::string fifo = (std::filesystem::current_path() / "live.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const MenuRun run = run_menu("--replay " + fifo + " > replay.out & menu=$!; sleep 1; (head -c 5000 " +
                                 p2io_capture + "; sleep 1; tail -c +5001 " + p2io_capture + ") > " + fifo +
                                 "; wait $menu; status=$?; cat replay.out; exit $status");
    EXPECT_EQ(run.status, 0) << run.text();
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "replay: as recorded") << run.text();
}

// The menu's lamp check calls from the poll thread and the check's timer: a
// capture of it is replayed by kivio-replay, which keeps the threads, and
// never blamed on the library. Through a FIFO, read once, the menu says so
// and which program to run instead.
TEST(TestMenuReplay, HandsACaptureOfSeveralHostThreadsToTheOrderedReplay)
{
    SettingsDirectory directory;
    const std::string capture = (std::filesystem::current_path() / "lamp-check.pcapng").string();
    const MenuRun made = run_menu("--simulate p2io --frames 300 --lamp-check --lamp-step 40 --capture " + capture);
    ASSERT_EQ(made.status, 6) << made.text(); // nobody answered the lamp check
    const std::size_t threads = [&] {
        std::vector<std::uint32_t> seen;
        for (const auto &call : sim::read_recording(sim::read_capture(capture)).calls)
            if (std::find(seen.begin(), seen.end(), call.thread) == seen.end())
                seen.push_back(call.thread);
        return seen.size();
    }();
    ASSERT_GT(threads, 1u);

    const MenuRun run = run_menu("--replay " + capture);
    EXPECT_EQ(run.status, 0) << run.text();
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front().rfind("replay: the capture's calls were made on " + std::to_string(threads) +
                                          " host threads, which this menu would replay on one: the verdict is ",
                                      0),
              0u)
        << run.text();
    EXPECT_EQ(run.lines.back(), "replay: as recorded") << run.text();
    EXPECT_EQ(run.index("replay: diverged"), run.lines.size()) << run.text();

    const std::string fifo = (std::filesystem::current_path() / "lamp-check.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const MenuRun piped =
        run_menu("--replay " + fifo + " 2>&1 & menu=$!; cat " + capture + " > " + fifo + "; wait $menu");
    EXPECT_EQ(piped.status, 9) << piped.text();
    ASSERT_FALSE(piped.lines.empty());
    EXPECT_EQ(piped.lines.back(), "kivio-testmenu: the capture's calls were made on " + std::to_string(threads) +
                                      " host threads, which this menu would replay on one, out of their order: save "
                                      "it to a file and replay it with kivio-replay FILE")
        << piped.text();
}

TEST(TestMenuReplay, TakesNothingElseFromTheOperator)
{
    const MenuRun run = run_menu("--replay " + p2io_capture + " --simulate dragon");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.lines.front(),
              "kivio-testmenu: --replay takes its cabinet, its pads and its lamp words from the capture");
}

} // namespace
