// kivio-replay runs captures of several host threads again and again: the
// test menu's lamp check and its pad check with an unplug on each model, SD
// and HD, and the five-thread host of threaded_capture_maker_test. Each
// replays as recorded in every one of twenty runs; the capture's order is
// the only one a replay follows, whatever the scheduler does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_output.h"
#include "print_case.h"

namespace {

constexpr int runs = 20;

CommandOutput replay(const std::filesystem::path &capture)
{
    return run_command(std::string(KIVIO_REPLAY) + " '" + capture.string() + "' 2>&1");
}

std::string text_of(const CommandOutput &run)
{
    std::string text;
    for (const std::string &line : run.lines)
        text += line + "\n";
    return text;
}

void replays_as_recorded(const std::filesystem::path &capture)
{
    for (int run = 1; run <= runs; ++run) {
        const CommandOutput out = replay(capture);
        ASSERT_EQ(out.status, 0) << "run " << run << " of " << runs << "\n" << text_of(out);
        ASSERT_FALSE(out.lines.empty());
        ASSERT_EQ(out.lines.back(), "replay: as recorded") << text_of(out);
    }
}

struct MenuCase {
    const char *name;
    const char *arguments;
};

const MenuCase menu_cases[] = {
    {"DragonSdLampCheck", "--simulate dragon --frames 300 --lamp-check --lamp-step 40"},
    {"DragonHdLampCheck", "--simulate dragon --hd --frames 300 --lamp-check --lamp-step 40"},
    {"ChimeraSdLampCheck", "--simulate chimera --frames 300 --lamp-check --lamp-step 40"},
    {"ChimeraHdLampCheck", "--simulate chimera --hd --frames 300 --lamp-check --lamp-step 40"},
    {"P2ioSdLampCheck", "--simulate p2io --frames 300 --lamp-check --lamp-step 40"},
    {"P2ioHdLampCheck", "--simulate p2io --hd --frames 300 --lamp-check --lamp-step 40"},
    {"DragonSdPadCheckUnplugged", "--simulate dragon --pad-check --simulate-player all --frames 400 --unplug-after 150"},
    {"DragonHdPadCheckUnplugged", "--simulate dragon --hd --pad-check --simulate-player all --frames 400 --unplug-after 150"},
    {"ChimeraSdPadCheckUnplugged", "--simulate chimera --pad-check --simulate-player all --frames 400 --unplug-after 150"},
    {"ChimeraHdPadCheckUnplugged", "--simulate chimera --hd --pad-check --simulate-player all --frames 400 --unplug-after 150"},
    {"P2ioSdPadCheckUnplugged", "--simulate p2io --pad-check --simulate-player all --frames 400 --unplug-after 150"},
    {"P2ioHdPadCheckUnplugged", "--simulate p2io --hd --pad-check --simulate-player all --frames 400 --unplug-after 150"},
};

class TestMenuCapture : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TestMenuCapture, ReplaysAsRecordedInEveryRun)
{
    const MenuCase &c = GetParam();
    const std::filesystem::path folder = std::filesystem::path(KIVIO_MENU_CAPTURES);
    std::filesystem::create_directories(folder);
    const std::filesystem::path capture = folder / (std::string(c.name) + ".pcapng");
    std::filesystem::remove(capture);
    // The menu starts itself again beneath umockdev's preload, which has to
    // come ahead of the sanitizer runtimes.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 0);
    const CommandOutput made = run_command(std::string(KIVIO_TESTMENU) + " --plain --library " KIVIO_LIBRARY " " +
                                           c.arguments + " --capture '" + capture.string() + "' 2>&1");
    // Nobody at the cabinet confirms a lamp or presses the inputs left out:
    // a check that did not pass (5, 6, 7) still made its capture.
    ASSERT_TRUE(made.status == 0 || made.status == 5 || made.status == 6 || made.status == 7) << text_of(made);
    ASSERT_TRUE(std::filesystem::exists(capture)) << text_of(made);
    replays_as_recorded(capture);
}

INSTANTIATE_TEST_SUITE_P(Checks, TestMenuCapture, ::testing::ValuesIn(menu_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class ThreadedHost : public ::testing::TestWithParam<const char *> {};

TEST_P(ThreadedHost, ReplaysAsRecordedInEveryRun)
{
    replays_as_recorded(std::filesystem::path(KIVIO_THREADED_CAPTURES) / (std::string(GetParam()) + ".pcapng"));
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadedHost, ::testing::Values("p2io", "dragon"),
                         [](const auto &info) { return std::string(info.param); });

// A capture cut inside a block: what comes before the cut replays as
// recorded, and the verdict is the damage's, with a status of its own.
TEST(ThreadedHostCutShort, SaysTheCaptureIsDamaged)
{
    const std::filesystem::path whole = std::filesystem::path(KIVIO_THREADED_CAPTURES) / "p2io.pcapng";
    std::ifstream in(whole, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 10000u);
    // Inside the block halfway through (the library writes little-endian
    // pcapng: each block's length at its fifth byte).
    std::size_t block = 0;
    for (;;) {
        ASSERT_LE(block + 8, bytes.size());
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + block + 4, 4);
        ASSERT_GE(length, 12u);
        if (block + length > bytes.size() / 2)
            break;
        block += length;
    }
    const std::filesystem::path cut = std::filesystem::path(KIVIO_THREADED_CAPTURES) / "p2io-cut.pcapng";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(block + 10));
    const CommandOutput out = replay(cut);
    EXPECT_EQ(out.status, 8) << text_of(out);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back().rfind("replay: capture damaged at byte ", 0), 0u) << text_of(out);
    EXPECT_NE(out.lines.back().find(" records before it replayed as recorded"), std::string::npos) << text_of(out);
}

// A FIFO with no writer: kivio-replay waits 5 s for one, saying so, and
// SIGTERM or SIGINT ends the wait at once.
struct FifoCase {
    const char *name;
    const char *signal; // sent after a second, or nothing
    const char *ending;
};

class ReplayFifo : public ::testing::TestWithParam<FifoCase> {};

TEST_P(ReplayFifo, WaitsAFewSecondsForAWriter)
{
    const FifoCase &c = GetParam();
    const std::filesystem::path fifo = std::filesystem::path(KIVIO_THREADED_CAPTURES) / (std::string(c.name) + ".fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const CommandOutput out = run_command(
        std::string(KIVIO_REPLAY) + " '" + fifo.string() + "' 2>&1 & replay=$!; " +
        (c.signal != nullptr ? std::string("sleep 1; kill -") + c.signal + " $replay; " : "") + "wait $replay");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status, 1) << text_of(out);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.front(), "kivio-replay: waiting up to 5 s for a writer to " + fifo.string()) << text_of(out);
    EXPECT_EQ(out.lines.back(), "kivio-replay: cannot read " + fifo.string() + ": " + c.ending) << text_of(out);
    EXPECT_LT(took, std::chrono::seconds(c.signal != nullptr ? 4 : 15));
}

INSTANTIATE_TEST_SUITE_P(Fifo, ReplayFifo,
                         ::testing::Values(FifoCase{"NoWriter", nullptr,
                                                    "no writer came to " KIVIO_THREADED_CAPTURES
                                                    "/NoWriter.fifo within 5 s"},
                                           FifoCase{"Sigterm", "TERM", "interrupted"},
                                           FifoCase{"Sigint", "INT", "interrupted"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The five-thread host's capture as it comes through a FIFO, in two writes a
// second apart, as a capture running into it writes it: the replay waits for
// the second without calling it a stall.
TEST(ReplayFifo, ReplaysACaptureAsItComesThroughAFifo)
{
    const std::filesystem::path folder = KIVIO_THREADED_CAPTURES;
    const std::filesystem::path fifo = folder / "live.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string capture = "'" + (folder / "dragon.pcapng").string() + "'";
    const CommandOutput out =
        run_command(std::string(KIVIO_REPLAY) + " '" + fifo.string() + "' 2>&1 & replay=$!; sleep 1; (head -c 100000 " +
                    capture + "; sleep 1; tail -c +100001 " + capture + ") > '" + fifo.string() + "'; wait $replay");
    EXPECT_EQ(out.status, 0) << text_of(out);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(), "replay: as recorded") << text_of(out);
}

#ifdef KIVIO_LONG_CAPTURE
// The five-thread host's capture with 400,000 polls more (180 MB, 2.8
// million records): kivio-replay replays it as recorded in an address space
// of 300 MB, less than its records take decoded, since it holds only those
// between the one due and its read-ahead.
TEST(LongCapture, ReplaysInLessMemoryThanItsRecords)
{
    const std::filesystem::path folder = KIVIO_THREADED_CAPTURES;
    const std::filesystem::path capture = folder / "p2io-long.pcapng";
    const CommandOutput made = run_command(std::string(KIVIO_LONG_CAPTURE) + " '" + (folder / "p2io.pcapng").string() +
                                           "' '" + capture.string() + "' 400000 2>&1");
    ASSERT_EQ(made.status, 0) << text_of(made);
    ASSERT_GT(std::filesystem::file_size(capture), 150'000'000u);
    // One malloc arena a thread would reserve more address space than the
    // replay uses.
    const CommandOutput out = run_command("ulimit -v 307200; MALLOC_ARENA_MAX=2 " + std::string(KIVIO_REPLAY) + " '" +
                                          capture.string() + "' 2>&1");
    std::filesystem::remove(capture);
    EXPECT_EQ(out.status, 0) << text_of(out);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(), "replay: as recorded") << text_of(out);
}
#endif

} // namespace
