// Makes captures of a host with five threads at once: one polls, three set
// P3IO lamp words, one sets EXTIO words, on a P2IO cabinet (the frames go
// through the pass-through) and on a Dragon cabinet (over a serial line),
// on an SD cabinet. ordered_replay_runs_test replays them. The threads are
// as free as a game's: what the capture holds is whatever order they
// happened to take.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cabinet.h"
#include "extio_board.h"
#include "kivio.h"
#include "log_capture.h"
#include "replay.h"
#include "settings_dir.h"
#include "settings_file.h"

namespace {

class ThreadedCapture : public ::testing::TestWithParam<sim::Model> {};

TEST_P(ThreadedCapture, RecordsFiveHostThreads)
{
    const sim::Model model = GetParam();
    const std::filesystem::path folder = KIVIO_THREADED_CAPTURES;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / (std::string(sim::name_of(model)) + ".pcapng");
    std::filesystem::remove(path);
    ASSERT_EQ(setenv("KIVIO_CAPTURE", path.c_str(), 1), 0);

    SettingsDirectory directory;
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(model);
    std::unique_ptr<sim::ExtioBoard> extio;
    if (model != sim::Model::P2IO)
        extio = std::make_unique<sim::ExtioBoard>();
    directory.write(sim::settings_text(extio ? extio->path() : std::string("VCOM1")));
    capture_log();

    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // The first word tells the library the cabinet is SD, before the threads
    // start: which writer a word meets while the decision is made is a race
    // no record shows. So is the EXTIO word an HD override writer reads
    // without a lock (its escape) while the EXTIO thread changes it: an SD
    // cabinet's writers read nothing unlocked.
    kiv_io_set_lights_extio(1u << 14);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            board.set_inputs(static_cast<std::uint8_t>(~(1u << (i / 20 % 8))), 0xFF, 0xFF);
            kiv_io_read_pad();
        }
        done = true;
    });
    for (int lamps = 0; lamps < 3; ++lamps)
        threads.emplace_back([&, lamps] {
            // Each thread its own lamps, of the SD ones (bits 0, 1 and 4 to 7).
            for (std::uint32_t i = 0; !done; ++i) {
                const int bit = lamps == 0 ? 0 : lamps + 3;
                kiv_io_set_lights_p3io(((i + static_cast<std::uint32_t>(lamps)) & 1) << bit | 0x02);
                std::this_thread::sleep_for(std::chrono::milliseconds(3 + lamps));
            }
        });
    threads.emplace_back([&] {
        for (std::uint32_t i = 0; !done; ++i) {
            kiv_io_set_lights_extio(1u << 14 | (i & 1) << 19 | (i & 2) << 26);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    kiv_io_fini();

    const sim::Recording recording = sim::read_recording(sim::read_capture(path.string()));
    EXPECT_EQ(recording.dropped, std::optional<std::uint64_t>(0));
    std::set<std::uint32_t> callers;
    for (const sim::HostCall &call : recording.calls)
        callers.insert(call.thread);
    EXPECT_GE(callers.size(), 5u) << "the five threads, and the test's own for init and fini";
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadedCapture, ::testing::Values(sim::Model::P2IO, sim::Model::Dragon),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

} // namespace
