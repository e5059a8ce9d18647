// kivio.dll itself, loaded as the host loads it, against the simulated
// boards behind the stand-in libusb0.dll: its critical sections, Sleep and
// exports as they run on Windows.
#include <gtest/gtest.h>

#include "kivio_dll.h"

#include <algorithm>

#include "cabinet.h"
#include "capture_records.h"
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

// kivio.dll records a capture as the Linux library does: the transfers the
// board saw, each export call, the end. The file stays in the working
// folder, where capture_tshark.sh hands it to tshark.
TEST_F(DllHost, CaptureHoldsWhatTheBoardSaw)
{
    std::remove("dll-session.pcapng");
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    {
        capture_file::Variable variable("dll-session.pcapng");
        ASSERT_TRUE(init());
    }
    board.set_inputs(0xFE, 0xEF, 0xFF);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(dll.read_pad(), 0x011000u);
    dll.set_lights_p3io(0x1);
    dll.set_lights_extio(0x4000);
    dll.fini();
    initialised = false;

    using namespace capture_file;
    const pcapng::File file = pcapng::read("dll-session.pcapng");
    ASSERT_TRUE(file.section_header);
    EXPECT_TRUE(file.ends_whole);
    std::vector<std::string> out, in;
    for (const pcapng::Packet &packet : file.on(usb_records)) {
        const UsbPcap r = as_usbpcap(packet.data);
        if (!r.completion && r.endpoint == 0x02)
            out.push_back(hex(r.data));
        if (r.completion && r.status == 0 && r.endpoint == 0x83)
            in.push_back(hex(r.data));
    }
    std::vector<std::string> written, read;
    for (const sim::Event &event : board.events(Kind::BulkOut))
        written.push_back(hex(event.bytes));
    for (const sim::Event &event : board.events(Kind::InterruptIn))
        read.push_back(hex(event.bytes));
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out, written);
    EXPECT_EQ(in, read);
    // init, ten polls, two lamp words, fini: each on entry and on return.
    EXPECT_EQ(file.on(export_records).size(), 2u * 14);
    // The start, the settings the detection read, the end.
    const std::vector<pcapng::Packet> own = file.on(capture_records);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(as_end(own[2].data).dropped, 0u);
    EXPECT_EQ(file.statistics.size(), 7u);
}

} // namespace
