// Makes the captures of tests/captures/: the library, capturing, runs one
// simulated cabinet of each model through start-up, pads, lamp words and
// EXTIO frames, an unplug and a reconnection, and one of a board of another
// model plugged in a Dragon board's place. The host is one thread, so that
// the capture's order is the only one a replay can follow.
//
// The captures land in the build folder (captures/); README says how they
// become the committed ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cabinet.h"
#include "extio_board.h"
#include "kivio.h"
#include "log_capture.h"
#include "replay.h"
#include "settings_dir.h"
#include "settings_file.h"

namespace {

class CaptureMaker : public ::testing::TestWithParam<sim::Model> {};

// Frame bytes 1 to 3 (active-low) for one pad bit held.
void hold(sim::Board &board, int bit)
{
    std::uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
    if (bit >= 0)
        bytes[2 - bit / 8] = static_cast<std::uint8_t>(~(1u << (bit % 8)));
    board.set_inputs(bytes[0], bytes[1], bytes[2]);
}

TEST_P(CaptureMaker, RecordsACabinet)
{
    const sim::Model model = GetParam();
    const std::filesystem::path folder = KIVIO_FRESH_CAPTURES;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / (std::string(sim::name_of(model)) + ".pcapng");
    // The library writes beside a file that is there, never over it.
    std::filesystem::remove(path);
    ASSERT_EQ(setenv("KIVIO_CAPTURE", path.c_str(), 1), 0);

    SettingsDirectory directory;
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(model);
    // Dragon and Chimera cabinets reach their EXTIO board over a serial
    // line; a P2IO board passes the frames through.
    std::unique_ptr<sim::ExtioBoard> extio;
    if (model != sim::Model::P2IO)
        extio = std::make_unique<sim::ExtioBoard>();
    directory.write(sim::settings_text(extio ? extio->path() : std::string("VCOM1")));
    capture_log();

    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    hold(board, 16);
    EXPECT_EQ(kiv_io_read_pad(), 0x10000u);
    hold(board, 10);
    EXPECT_EQ(kiv_io_read_pad(), 0x400u);
    hold(board, -1);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    kiv_io_set_lights_extio(1u << 14); // an SD cabinet's first EXTIO word
    kiv_io_set_lights_p3io(0x11);
    kiv_io_set_lights_extio((1u << 14) | (1u << 19));

    // Pulled between two polls: the next gives up and finds nothing, as does
    // the one after; back in, the next finds it again.
    cabinet.unplug(board);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    cabinet.replug(board);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    hold(board, 20);
    EXPECT_EQ(kiv_io_read_pad(), 0x100000u);
    kiv_io_set_lights_p3io(0x20);
    kiv_io_set_lights_extio((1u << 14) | (1u << 27));
    kiv_io_fini();

    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    const sim::Recording recording = sim::read_recording(sim::read_capture(path.string()));
    EXPECT_EQ(recording.source, sim::Recording::Source::Kivio);
    EXPECT_EQ(recording.dropped, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(recording.cut_short);
    if (extio)
        EXPECT_EQ(extio->frames().size(), 3u);
    else
        EXPECT_EQ(board.pass_through().frames().size(), 3u);
}

// A Dragon board pulled and a P2IO board plugged in its place: the
// reconnection finds the other model. Its EXTIO frames take the P2IO
// pass-through, and go nowhere on the Dragon board.
TEST(CaptureMakerSwap, RecordsAnotherModelInTheBoardsPlace)
{
    const std::filesystem::path folder = KIVIO_FRESH_CAPTURES;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "dragon_then_p2io.pcapng";
    std::filesystem::remove(path);
    ASSERT_EQ(setenv("KIVIO_CAPTURE", path.c_str(), 1), 0);

    SettingsDirectory directory;
    sim::Cabinet cabinet;
    sim::Board &dragon = cabinet.plug(sim::Model::Dragon);
    directory.write(sim::settings_text("VCOM1"));
    capture_log();
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    hold(dragon, 16);
    EXPECT_EQ(kiv_io_read_pad(), 0x10000u);
    kiv_io_set_lights_extio(1u << 14);

    cabinet.unplug(dragon);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    sim::Board &p2io = cabinet.plug(sim::Model::P2IO);
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    hold(p2io, 10);
    EXPECT_EQ(kiv_io_read_pad(), 0x400u);
    kiv_io_set_lights_p3io(0x01);
    kiv_io_set_lights_extio((1u << 14) | (1u << 19));
    kiv_io_fini();
    ASSERT_EQ(unsetenv("KIVIO_CAPTURE"), 0);

    const sim::Recording recording = sim::read_recording(sim::read_capture(path.string()));
    EXPECT_EQ(recording.dropped, std::optional<std::uint64_t>(0));
    ASSERT_EQ(recording.session_boards.size(), 2u);
    EXPECT_EQ(recording.session_boards[1].product, sim::ids_of(sim::Model::P2IO).product);
    EXPECT_EQ(p2io.pass_through().frames().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, CaptureMaker,
                         ::testing::ValuesIn(sim::models()),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

} // namespace
