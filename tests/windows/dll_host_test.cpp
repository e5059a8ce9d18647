// kivio.dll itself, loaded as the host loads it, against the simulated
// boards behind the stand-in libusb0.dll: its critical sections, Sleep and
// exports as they run on Windows.
#include <gtest/gtest.h>

#include "kivio_dll.h"

#include <algorithm>

#include "cabinet.h"
#include "expected_log.h"
#include "print_case.h"

namespace {
using Kind = sim::Event::Kind;

class DllHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.loaded()) << "kivio.dll did not load or lacks an export";
        capture_log(dll.set_loggers);
    }
    void TearDown() override
    {
        if (initialised)
            dll.fini();
    }
    bool init()
    {
        initialised = true;
        return dll.init(nullptr, nullptr, nullptr);
    }

    sim::Cabinet cabinet;
    KivioDll dll;
    bool initialised = false;
};

struct ModelCase {
    const char *name;
    sim::Model model;
    int board_type;
    LogLine detected;
    std::size_t misses_before;     // "no match" warnings of the models tried first
    std::size_t detection_packets; // the start-up sequence, or the pass-through's set-up
};

const ModelCase model_cases[] = {
    {"Dragon", sim::Model::Dragon, 0, detected_dragon_line(), 0, 21},
    {"Chimera", sim::Model::Chimera, 1, detected_chimera_line(), 1, 21},
    {"P2IO", sim::Model::P2IO, 2, detected_p2io_line(), 2, 7},
};

class DllModels : public DllHost, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(DllModels, DetectsTheBoardAndReadsItsPads)
{
    const ModelCase &c = GetParam();
    sim::Board &board = cabinet.plug(c.model);
    ASSERT_TRUE(init());

    const std::vector<LogLine> lines = logged();
    ASSERT_GE(lines.size(), c.misses_before + 2);
    for (std::size_t i = 0; i < c.misses_before; ++i)
        EXPECT_EQ(lines[i].sink, "warning") << lines[i].text;
    EXPECT_EQ(lines[c.misses_before], board_type_line(c.board_type));
    EXPECT_EQ(lines[c.misses_before + 1], c.detected);
    EXPECT_EQ(board.packets().size(), c.detection_packets);

    // Frame bytes are active low: byte 1 bit 0 is pad bit 16, byte 2 bit 4
    // pad bit 12.
    board.set_inputs(0xFE, 0xEF, 0xFF);
    EXPECT_EQ(dll.read_pad(), 0x011000u);
    board.set_inputs(0xFF, 0xFF, 0xFF);
    EXPECT_EQ(dll.read_pad(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, DllModels, ::testing::ValuesIn(model_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DllHost, LampWordReachesTheBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(init());
    board.clear_events();
    dll.set_lights_p3io(0x00000001);

    const std::vector<sim::Bytes> packets = board.packets();
    ASSERT_EQ(packets.size(), 1u);
    // AA 04 seq 24 00 second; the second byte active low on a P2IO board.
    ASSERT_EQ(packets[0].size(), 6u);
    EXPECT_EQ(packets[0][3], 0x24);
    EXPECT_EQ(packets[0][5], 0xF2);
    ASSERT_TRUE(board.lamps());
    EXPECT_EQ(board.lamps()->lit, static_cast<std::uint8_t>(~0xF2));
}

TEST_F(DllHost, BoardIsFoundAgainAfterAnUnplug)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(init());
    board.set_inputs(0xFF, 0xFF, 0xEF);
    EXPECT_EQ(dll.read_pad(), 0x000010u);

    cabinet.unplug(board);
    clear_log();
    EXPECT_EQ(dll.read_pad(), 0u) << "the call that gives the board up";
    const std::vector<LogLine> lost = logged();
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.back(), no_board_found_line());

    cabinet.replug(board);
    clear_log();
    EXPECT_EQ(dll.read_pad(), 0u) << "the call that finds it again";
    const std::vector<LogLine> found = logged();
    EXPECT_NE(std::find(found.begin(), found.end(), detected_p2io_line()), found.end());
    EXPECT_EQ(dll.read_pad(), 0x000010u);
}

TEST_F(DllHost, FiniClosesTheBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(init());
    board.clear_events();
    dll.fini();
    initialised = false;

    const std::vector<sim::Event> events = board.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::SetInterface);
    EXPECT_EQ(events[0].value, 0u);
    EXPECT_EQ(events[1].kind, Kind::Reset);
    EXPECT_EQ(dll.read_pad(), 0u) << "the board is closed after fini";
}

} // namespace
