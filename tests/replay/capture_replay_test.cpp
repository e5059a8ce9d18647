// The library's own captures replayed through the library: the committed
// ones of tests/captures/ and the ones the capture maker has just made. A
// replay makes the recorded host calls and answers every transfer and every
// serial exchange from the capture; any divergence fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cabinet.h"
#ifndef _WIN32
#  include "extio_board.h"
#endif
#include "kivio.h"
#include "linked_exports.h"
#include "print_case.h"
#include "replay.h"
#include "settings_dir.h"

namespace {

const sim::Exports linked = host::linked_exports();

// Replays a capture beneath the real libusb, with the EXTIO line it needs;
// returns what diverged.
std::vector<sim::Divergence> replay(sim::Replay &replay, const std::string &hd_variant = "0")
{
    SettingsDirectory directory;
    {
        sim::Cabinet cabinet;
        cabinet.plug(replay.make_board());
#ifndef _WIN32
        std::unique_ptr<sim::ExtioBoard> line;
        if (replay.extio_road() == sim::Replay::ExtioRoad::Serial)
            line = std::make_unique<sim::ExtioBoard>(
                std::string{},
                [&replay](const std::uint8_t *bytes, std::size_t count) { return replay.line().take(bytes, count); });
        directory.write(replay.settings_text(line ? line->path() : std::string{}, hd_variant));
#else
        directory.write(replay.settings_text({}, hd_variant));
#endif
        replay.run_calls(linked);
        replay.finish();
    }
    return replay.divergences();
}

struct Source {
    const char *name;   // the file's, without .pcapng
    const char *folder; // tests/captures, or the capture maker's
    // The fourth line of the cabinet's zorvane.ini (its HD lamp writer),
    // which the capture does not hold.
    const char *hd_variant = "0";
};

std::filesystem::path path_of(const Source &source)
{
    return std::filesystem::path(source.folder) / (std::string(source.name) + ".pcapng");
}

class CaptureReplay : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(path_of(GetParam())))
            GTEST_FAIL() << path_of(GetParam()) << " is missing";
#ifdef _WIN32
        if (std::string(GetParam().name) != "p2io")
            GTEST_SKIP() << "this capture's EXTIO line is a serial port; under Wine only the pass-through is replayed";
#endif
    }
};

TEST_P(CaptureReplay, Passes)
{
    sim::Replay capture = sim::Replay::from_file(path_of(GetParam()).string());
    for (const sim::Divergence &d : replay(capture, GetParam().hd_variant))
        ADD_FAILURE() << d.describe();
    // Read to its end by now.
    const sim::RecordSummary summary = capture.summary();
    EXPECT_EQ(summary.source, sim::RecordSummary::Source::Kivio);
    EXPECT_EQ(summary.dropped, std::optional<std::uint64_t>(0)) << "the capture lost records";
}

// Each model's committed capture holds the whole scenario: the host's calls,
// the EXTIO board on its road, the unplug and the reconnection.
TEST(CommittedCapture, HoldsTheWholeScenario)
{
    for (const char *model : {"dragon", "chimera", "p2io"}) {
        SCOPED_TRACE(model);
        const std::string path = (std::filesystem::path(KIVIO_CAPTURES) / (std::string(model) + ".pcapng")).string();
        const sim::Replay capture = sim::Replay::from_file(path);
        const sim::Recording recording = sim::read_recording(sim::read_capture(path));
        EXPECT_GT(recording.calls.size(), 10u);
        EXPECT_EQ(capture.extio_road(),
                  std::string(model) == "p2io" ? sim::Replay::ExtioRoad::PassThrough : sim::Replay::ExtioRoad::Serial);
        EXPECT_TRUE(std::any_of(recording.usb.begin(), recording.usb.end(),
                                [](const sim::UsbOp &op) { return op.result.kind == sim::UsbResult::Kind::Gone; }));
        EXPECT_TRUE(std::any_of(recording.usb.begin(), recording.usb.end(),
                                [](const sim::UsbOp &op) { return op.kind == sim::UsbOp::Kind::Scan && !op.found; }));
        EXPECT_EQ(recording.usb.back().session, 1u) << "one reconnection";
    }
}

INSTANTIATE_TEST_SUITE_P(Committed, CaptureReplay,
                         ::testing::Values(Source{"dragon", KIVIO_CAPTURES}, Source{"chimera", KIVIO_CAPTURES},
                                           Source{"p2io", KIVIO_CAPTURES}),
                         [](const auto &info) { return std::string(info.param.name); });
#ifdef KIVIO_FRESH_CAPTURES
// Every model of the library's table, as the capture maker recorded it, and
// a P2IO board plugged in a Dragon board's place.
std::vector<Source> fresh_captures()
{
    std::vector<Source> sources;
    for (sim::Model model : sim::models())
        sources.push_back({sim::name_of(model), KIVIO_FRESH_CAPTURES});
    sources.push_back({"dragon_then_p2io", KIVIO_FRESH_CAPTURES});
    return sources;
}
INSTANTIATE_TEST_SUITE_P(Fresh, CaptureReplay, ::testing::ValuesIn(fresh_captures()),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

#ifndef _WIN32
// What tshark shows of a committed capture's USB interface: the frame
// number, the endpoint, submission (0) or completion (1), and the bytes.
struct Shown {
    unsigned endpoint = 0;
    unsigned direction = 0;
    std::string bytes;
};

std::map<std::size_t, Shown> tshark_usb(const std::filesystem::path &path)
{
    std::map<std::size_t, Shown> shown;
    const std::string command = "tshark -r '" + path.string() +
                                "' -Y usb -T fields -e frame.number -e usb.endpoint_address -e usb.irp_info.direction "
                                "-e usb.capdata 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr)
        return shown;
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::size_t number = 0;
        Shown s;
        char bytes[900] = "";
        if (std::sscanf(line, "%zu\t%x\t%x\t%899s", &number, &s.endpoint, &s.direction, bytes) >= 3) {
            s.bytes = bytes;
            shown[number] = s;
        }
    }
    pclose(out);
    return shown;
}

std::string plain_hex(const sim::RecordBytes &bytes)
{
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// tshark dissects each committed capture's transfers as USB, on the
// board's endpoints, with the bytes the replay answers from; the first
// bytes written are the model's first command.
TEST(CommittedCapture, OpensInTsharkWithTheBoardsEndpointsAndBytes)
{
    if (std::system("tshark -v > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    const std::pair<const char *, const char *> firsts[] = {
        {"dragon", "aa020001"}, {"chimera", "aa020001"}, {"p2io", "aa020123"}};
    for (const auto &[model, first_written] : firsts) {
        SCOPED_TRACE(model);
        const auto path = std::filesystem::path(KIVIO_CAPTURES) / (std::string(model) + ".pcapng");
        const std::map<std::size_t, Shown> shown = tshark_usb(path);
        const sim::Recording recording = sim::read_recording(sim::read_capture(path.string()));
        std::size_t transfers = 0;
        std::string first;
        for (const sim::UsbOp &op : recording.usb) {
            if (op.kind != sim::UsbOp::Kind::BulkOut && op.kind != sim::UsbOp::Kind::BulkIn &&
                op.kind != sim::UsbOp::Kind::InterruptIn)
                continue;
            ++transfers;
            const auto it = shown.find(op.record);
            ASSERT_NE(it, shown.end()) << "record " << op.record << " is no USB transfer to tshark";
            const bool in = op.kind != sim::UsbOp::Kind::BulkOut;
            EXPECT_EQ(it->second.endpoint, in ? (op.kind == sim::UsbOp::Kind::BulkIn ? 0x81u : 0x83u) : 0x02u)
                << op.record;
            EXPECT_EQ(it->second.direction, in ? 1u : 0u) << op.record; // the bytes travel with these
            EXPECT_EQ(it->second.bytes, plain_hex(op.data)) << op.record;
            if (first.empty() && !in)
                first = it->second.bytes;
        }
        EXPECT_GT(transfers, 20u);
        EXPECT_EQ(shown.size(), 2 * transfers); // a submission and a completion each
        EXPECT_EQ(first, first_written);
    }
}
#endif

// One byte of a board's reply changed in the file: the replay fails, and
// names the record the library acted on.
struct Edit {
    const char *name;
    // Picks the record to edit (an IN completion on interface 0) and the
    // byte of its data.
    bool (*pick)(const sim::CapturePacket &packet);
    std::size_t byte;
    std::uint8_t flip;
    const char *fails_in; // the divergence's what
};

bool usb_completion(const sim::CapturePacket &packet, std::uint8_t endpoint)
{
    const auto &b = packet.data;
    return packet.interface == 0 && b.size() > 27 && (b[16] & 1) != 0 && b[21] == endpoint;
}

const Edit edits[] = {
    // An input frame: a pad bit the player never pressed.
    {"PadBitOfAFrame", [](const sim::CapturePacket &p) { return usb_completion(p, 0x83); }, 1, 0x02, "kiv_io_read_pad"},
    // A reply's length byte: the library waits for one more byte.
    {"LengthOfAReply", [](const sim::CapturePacket &p) { return usb_completion(p, 0x81) && p.data[27] == 0xAA; }, 1,
     0x07, "bulk IN on 0x81"},
};

class EditedCapture : public ::testing::TestWithParam<Edit> {};

TEST_P(EditedCapture, FailsAtThatRecord)
{
    const Edit &edit = GetParam();
    const auto path = std::filesystem::path(KIVIO_CAPTURES) / "p2io.pcapng";
    std::vector<std::uint8_t> bytes = sim::read_file_bytes(path.string());
    const sim::CaptureFile file = sim::parse_capture(bytes);
    const auto packet = std::find_if(file.packets.begin(), file.packets.end(), edit.pick);
    ASSERT_NE(packet, file.packets.end());
    // Its bytes in the file: the record is found by its whole contents (the
    // header carries the transfer's own number).
    const auto at = std::search(bytes.begin(), bytes.end(), packet->data.begin(), packet->data.end());
    ASSERT_NE(at, bytes.end());
    at[27 + static_cast<std::ptrdiff_t>(edit.byte)] ^= edit.flip;

    sim::Replay edited(sim::read_recording(sim::parse_capture(bytes)));
    const std::vector<sim::Divergence> divergences = replay(edited);
    ASSERT_FALSE(divergences.empty());
    const sim::Divergence &first = divergences.front();
    EXPECT_EQ(first.what, edit.fails_in) << first.describe();
    EXPECT_NE(std::find(first.after.begin(), first.after.end(), packet->number), first.after.end())
        << first.describe() << "\nedited record " << packet->number;
}

INSTANTIATE_TEST_SUITE_P(OneByte, EditedCapture, ::testing::ValuesIn(edits),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
