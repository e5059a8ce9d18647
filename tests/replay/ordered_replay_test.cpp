// The replay that keeps the recorded threads, through the seam's table: the
// library linked in, every libusb call, serial operation and pause answered
// from the capture on the thread that makes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivio.h"
#include "linked_exports.h"
#include "record_stream.h"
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
// turn that never comes, and the replay says whose record it was, whether
// the whole capture is read ahead or the reader waits for the replay.
struct StallCase {
    std::string capture;
    std::size_t read_ahead;
};

class TurnNeverCame : public ::testing::TestWithParam<StallCase> {};

TEST_P(TurnNeverCame, NamesTheRecordWhoseTurnNeverCame)
{
    sim::Recording recording = sim::read_recording(sim::read_capture(GetParam().capture));
    ASSERT_GT(recording.pauses.size(), 10u);
    // A pause as the tenth one, on a thread of its own.
    sim::RecordedPause orphan = recording.pauses[10];
    orphan.thread = 999999;
    --orphan.record;
    recording.pauses.push_back(orphan);
    std::sort(recording.pauses.begin(), recording.pauses.end(),
              [](const auto &a, const auto &b) { return a.record < b.record; });
    sim::OrderOptions options;
    options.stall = std::chrono::milliseconds(300);
    options.read_ahead = GetParam().read_ahead;
    sim::OrderedReplay ordered(std::move(recording), options);
    const std::vector<sim::Divergence> divergences = replay(ordered);
    ASSERT_FALSE(divergences.empty());
    const sim::Divergence &first = divergences.front();
    EXPECT_NE(first.what.find("waited for its turn at"), std::string::npos) << first.describe();
    EXPECT_NE(first.recorded.find("record " + std::to_string(orphan.record) + ", a pause of " +
                                  std::to_string(orphan.ms) + " ms on thread 999999"),
              std::string::npos)
        << first.describe();
}

// The five-thread host's capture read a few records ahead of the one due:
// the reader waits for the replay, and then the wait for the orphan's turn
// is a stall.
std::vector<StallCase> stall_cases()
{
    std::vector<StallCase> cases{{committed("p2io").string(), sim::OrderOptions{}.read_ahead}};
#ifdef KIVIO_THREADED_CAPTURES
    const std::string threaded = (std::filesystem::path(KIVIO_THREADED_CAPTURES) / "p2io.pcapng").string();
    cases.push_back({threaded, sim::OrderOptions{}.read_ahead});
    cases.push_back({threaded, 32});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, TurnNeverCame, ::testing::ValuesIn(stall_cases()), [](const auto &info) {
    return std::string(info.index == 0 ? "Committed" : "FiveThreads") + "Steps" + std::to_string(info.param.read_ahead);
});

// The records of a capture handed on as a slow source hands them: a pause
// longer than the stall before some of them, a failure after the last.
class SlowRecords : public sim::RecordStream {
public:
    SlowRecords(sim::Recording recording, std::size_t slow_every, std::chrono::milliseconds pause,
                std::size_t fail_at = 0)
        : records_(sim::stream_records(std::move(recording))), slow_every_(slow_every), pause_(pause), fail_at_(fail_at)
    {
    }
    std::optional<sim::RecordItem> next() override
    {
        ++handed_;
        if (fail_at_ != 0 && handed_ == fail_at_)
            throw sim::CaptureError("a record cut short inside its fields");
        if (handed_ % slow_every_ == 0)
            std::this_thread::sleep_for(pause_);
        return records_->next();
    }
    const sim::RecordSummary &summary() const override { return records_->summary(); }

private:
    std::unique_ptr<sim::RecordStream> records_;
    std::size_t slow_every_;
    std::chrono::milliseconds pause_;
    std::size_t fail_at_;
    std::size_t handed_ = 0;
};

#ifdef KIVIO_THREADED_CAPTURES
// The five-thread host's capture: it holds the settings read and the locks
// taken, so that the replay starts after its first few records.
sim::Recording five_threads(const char *model)
{
    return sim::read_recording(sim::read_capture(
        (std::filesystem::path(KIVIO_THREADED_CAPTURES) / (std::string(model) + ".pcapng")).string()));
}

// A replay that waits for its records to be read is not stalled, however
// long the source takes.
TEST(OrderedReplay, WaitsForARecordStillBeingRead)
{
    sim::OrderOptions options;
    options.stall = std::chrono::milliseconds(80);
    options.read_ahead = 64;
    sim::OrderedReplay ordered(std::make_unique<SlowRecords>(five_threads("p2io"), 500, std::chrono::milliseconds(200)),
                               options);
    for (const sim::Divergence &d : replay(ordered))
        ADD_FAILURE() << d.describe();
}

// A record that cannot be decoded: among the first ones, the replay is
// refused; later, the calls read before it are made and then run says so.
TEST(OrderedReplay, ThrowsWhatTheRecordsThrow)
{
    const sim::Recording recording = five_threads("p2io");
    sim::OrderOptions options;
    options.read_ahead = 16;
    EXPECT_THROW(
        sim::OrderedReplay(std::make_unique<SlowRecords>(recording, 1000000, std::chrono::milliseconds(0), 3), options),
        sim::CaptureError);
    sim::OrderedReplay late(std::make_unique<SlowRecords>(recording, 1000000, std::chrono::milliseconds(0), 1000),
                            options);
    EXPECT_THROW(replay(late), sim::CaptureError);
    EXPECT_GT(late.counts().calls, 0u);
}

// The five-thread host's captures, read a few records ahead of the one due
// (the reader and the replay then take turns) or many: as recorded.
struct ReadAheadCase {
    const char *capture;
    std::size_t read_ahead;
};

class ThreadedReadAhead : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ThreadedReadAhead, ReplaysAsRecorded)
{
    const ReadAheadCase &c = GetParam();
    sim::OrderOptions options;
    options.read_ahead = c.read_ahead;
    const std::filesystem::path path = std::filesystem::path(KIVIO_THREADED_CAPTURES) / c.capture;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    auto ordered = sim::OrderedReplay::from_file(path.string(), options);
    for (const sim::Divergence &d : replay(*ordered))
        ADD_FAILURE() << d.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ThreadedReadAhead,
    ::testing::Values(ReadAheadCase{"p2io.pcapng", 1}, ReadAheadCase{"p2io.pcapng", 50},
                      ReadAheadCase{"dragon.pcapng", 1}, ReadAheadCase{"dragon.pcapng", 50}),
    [](const auto &info) {
        return std::string(info.param.capture).substr(0, std::string(info.param.capture).find('.')) + "Steps" +
               std::to_string(info.param.read_ahead);
    });
#endif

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
