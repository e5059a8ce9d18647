// The replay that keeps the recorded threads, through the seam's table: the
// library linked in, every libusb call, serial operation and pause answered
// from the capture on the thread that makes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kivio.h"
#include "linked_exports.h"
#include "replay_order.h"
#include "replay_outside.h"
#include "settings_dir.h"

namespace {

const sim::Exports linked = host::linked_exports();

std::vector<sim::Divergence> replay(sim::OrderedReplay &replay)
{
    SettingsDirectory directory;
    if (const auto settings = replay.settings_text())
        directory.write(*settings);
    {
        sim::ReplayOutside outside(replay);
        replay.run(linked);
    }
    return replay.divergences();
}

std::filesystem::path committed(const char *model)
{
    return std::filesystem::path(KIVIO_CAPTURES) / (std::string(model) + ".pcapng");
}

class CommittedCapture : public ::testing::TestWithParam<const char *> {};

// Made before the captures held the settings read: the EXTIO road is taken
// from what the library did with it.
TEST_P(CommittedCapture, ReplaysAsRecorded)
{
    auto ordered = sim::OrderedReplay::from_file(committed(GetParam()).string());
    for (const sim::Divergence &d : replay(*ordered))
        ADD_FAILURE() << d.describe();
}

INSTANTIATE_TEST_SUITE_P(Models, CommittedCapture, ::testing::Values("dragon", "chimera", "p2io"),
                         [](const auto &info) { return std::string(info.param); });

// One byte of a board's reply changed in the file: the replay fails at the
// call that acted on it, and names the record.
TEST(EditedCapture, FailsAtThePollThatReadTheFrame)
{
    std::vector<std::uint8_t> bytes = sim::read_file_bytes(committed("p2io").string());
    const sim::CaptureFile file = sim::parse_capture(bytes);
    const auto frame = std::find_if(file.packets.begin(), file.packets.end(), [](const sim::CapturePacket &p) {
        return p.interface == 0 && p.data.size() > 28 && (p.data[16] & 1) != 0 && p.data[21] == 0x83;
    });
    ASSERT_NE(frame, file.packets.end());
    const auto at = std::search(bytes.begin(), bytes.end(), frame->data.begin(), frame->data.end());
    ASSERT_NE(at, bytes.end());
    at[28] ^= 0x02;

    sim::OrderedReplay edited(sim::read_recording(sim::parse_capture(bytes)));
    const std::vector<sim::Divergence> divergences = replay(edited);
    ASSERT_FALSE(divergences.empty());
    const sim::Divergence &first = divergences.front();
    EXPECT_EQ(first.what, "kiv_io_read_pad") << first.describe();
    EXPECT_EQ(first.recorded, "0x00010000") << first.describe();
    EXPECT_EQ(first.replayed, "0x00030000") << first.describe();
    EXPECT_NE(std::find(first.after.begin(), first.after.end(), frame->number), first.after.end())
        << first.describe() << "\nedited record " << frame->number;
}

// A record of a thread that never calls: every thread after it waits for a
// turn that never comes, and the replay says whose record it was.
TEST(OrderedReplay, NamesTheRecordWhoseTurnNeverCame)
{
    sim::Recording recording = sim::read_recording(sim::read_capture(committed("p2io").string()));
    ASSERT_GT(recording.pauses.size(), 10u);
    // A pause as the tenth one, on a thread of its own.
    sim::RecordedPause orphan = recording.pauses[10];
    orphan.thread = 999999;
    --orphan.record;
    recording.pauses.push_back(orphan);
    sim::OrderOptions options;
    options.stall = std::chrono::milliseconds(300);
    sim::OrderedReplay ordered(std::move(recording), options);
    const std::vector<sim::Divergence> divergences = replay(ordered);
    ASSERT_FALSE(divergences.empty());
    const sim::Divergence &first = divergences.front();
    EXPECT_NE(first.what.find("waited for its turn at"), std::string::npos) << first.describe();
    EXPECT_NE(first.recorded.find("record " + std::to_string(orphan.record) + ", a pause of 1 ms on thread 999999"),
              std::string::npos)
        << first.describe();
}

// The settings file is the one the capture says the library read, with the
// HD line given over it.
TEST(OrderedReplay, WritesTheSettingsTheLibraryRead)
{
    sim::Recording recording;
    recording.settings.push_back({7, true, {"VCOM4", "3", "/dev/ttyUSB0", "1"}});
    EXPECT_EQ(sim::OrderedReplay(recording).settings_text(),
              std::optional<std::string>("io=VCOM4\nsetting=3\nextio=/dev/ttyUSB0\nhd=1\n"));
    sim::OrderOptions hd;
    hd.hd_variant = "0";
    EXPECT_EQ(sim::OrderedReplay(recording, hd).settings_text(),
              std::optional<std::string>("io=VCOM4\nsetting=3\nextio=/dev/ttyUSB0\nhd=0\n"));
    // No file read: the replay's library reads none either.
    recording.settings.front().from_file = false;
    EXPECT_EQ(sim::OrderedReplay(recording).settings_text(), std::nullopt);
}

} // namespace
