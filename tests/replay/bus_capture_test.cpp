// Captures of the board alone, as usbmon on Linux and USBPcap on Windows
// make them (made here with text2pcap from hex dumps), replayed beneath the
// real libusb: a P2IO cabinet's start, polls and lamps, an unplug with the
// board back under a new address, and a board of another model plugged in
// the first one's place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "bus_dump.h"
#include "cabinet.h"
#include "command_output.h"
#include "kivio.h"
#include "log_capture.h"
#include "print_case.h"
#include "replay.h"
#include "settings_dir.h"

namespace {
using bus_dump::Bytes;
using bus_dump::Transfer;

// A P2IO command as the library sends it (none of these needs escaping), and
// the board's plain answer.
Bytes command(std::uint8_t sequence, std::uint8_t code, const Bytes &payload = {})
{
    Bytes packet = {0xAA, static_cast<std::uint8_t>(2 + payload.size()), sequence, code};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}
Bytes answer(std::uint8_t sequence, std::uint8_t code) { return {0xAA, 0x03, sequence, code, 0x00}; }

void exchange(std::vector<Transfer> &t, std::uint8_t sequence, std::uint8_t code, const Bytes &payload = {},
              std::uint8_t address = 2)
{
    t.push_back(bus_dump::out(command(sequence, code, payload), address));
    t.push_back(bus_dump::in(answer(sequence, code), address));
}

// What a detection of a P2IO board with the pass-through puts on the bus:
// the configuration (twice: the pass-through sets it again) and the
// pass-through's set-up, numbered from `sequence` (P2IO numbers wrap after 14).
std::uint8_t detection(std::vector<Transfer> &t, std::uint8_t sequence, std::uint8_t address)
{
    auto next = [&] { return sequence = static_cast<std::uint8_t>(sequence == 14 ? 0 : sequence + 1); };
    t.push_back(bus_dump::set_configuration(1, address));
    t.push_back(bus_dump::set_configuration(1, address));
    for (const auto &[code, payload] : std::vector<std::pair<std::uint8_t, Bytes>>{{0x23, {}},
                                                                                   {0x2F, {}},
                                                                                   {0x28, {}},
                                                                                   {0x2A, {0x05}},
                                                                                   {0x23, {}},
                                                                                   {0x38, {0x00, 0x00, 0x03}},
                                                                                   {0x3B, {0x00, 0x40}}})
        exchange(t, next(), code, payload, address);
    return sequence;
}

// Frame bytes 1 to 3 active-low; the rest of the 12 bytes never decoded.
Bytes input_frame(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3)
{
    return {0x80, byte1, byte2, byte3, 1, 2, 3, 4, 5, 6, 7, 8};
}

struct Call {
    enum class Kind { Init, ReadPad, P3io, Extio, Fini } kind;
    std::uint32_t value = 0; // the word set, or the result expected
};

struct Scenario {
    const char *name;
    std::vector<Transfer> transfers;
    std::vector<Call> calls;
    std::vector<LogLine> lines = {}; // among what the library logs, in this order
    // The board the capture begins with, and the one the library ends on.
    sim::Model first = sim::Model::P2IO;
    sim::Model last = sim::Model::P2IO;
};

// The device and configuration descriptors, as the kernel reads them when a
// board is plugged in; a capture that holds them names the board.
std::vector<Transfer> enumeration(sim::Model model, std::uint8_t address)
{
    const sim::UsbIds ids = sim::ids_of(model);
    const auto low = [](std::uint16_t id) { return static_cast<std::uint8_t>(id); };
    const auto high = [](std::uint16_t id) { return static_cast<std::uint8_t>(id >> 8); };
    const Bytes device = {
        18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, low(ids.vendor), high(ids.vendor), low(ids.product), high(ids.product),
        0x00, 0x01, 0,    0,    0,    1};
    const Bytes configuration = {9,    2, 39, 0, 1, 1, 0, 0x80, 50, 9,  4, 0, 0, 3, 0xFF, 0, 0,  0, 7, 5,
                                 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2,  64, 0, 0, 7, 5, 0x83, 3, 16, 0, 1};
    return {bus_dump::control({0x80, 6, 0, 1, 0, 0, 18, 0}, device, address),
            bus_dump::control({0x80, 6, 0, 2, 0, 0, 39, 0}, configuration, address)};
}

// A start, a poll (and the lamp refresh it brings), a lamp word and an
// EXTIO word through the pass-through, the close.
Scenario lamps_and_pads()
{
    std::vector<Transfer> t;
    std::uint8_t sequence = detection(t, 0, 2);
    t.push_back(bus_dump::frame(input_frame(0xFE, 0xFF, 0xFF)));
    exchange(t, ++sequence, 0x24, {0x00, 0xF3}); // the refresh of lamp word 0
    exchange(t, ++sequence, 0x24, {0x00, 0xF2});
    exchange(t, ++sequence, 0x3A, {0x00, 0x04, 0x80, 0x08, 0x40, 0x48});
    exchange(t, ++sequence, 0x3B, {0x00, 0x40});
    t.push_back(bus_dump::control({0x01, 0x0B, 0, 0, 0, 0, 0, 0})); // the alternate setting, at the close
    return {"LampsAndPads",
            t,
            {{Call::Kind::Init, 1},
             {Call::Kind::ReadPad, 0x10000},
             {Call::Kind::P3io, 0x01},
             {Call::Kind::Extio, 0x84000},
             {Call::Kind::Fini}}};
}

// The board is pulled while a poll waits for a frame, and found again under
// a new address by the detection of the call that gave up.
Scenario unplug_and_back()
{
    std::vector<Transfer> t;
    std::uint8_t sequence = detection(t, 0, 2);
    t.push_back(bus_dump::frame(input_frame(0xFE, 0xFF, 0xFF)));
    exchange(t, ++sequence, 0x24, {0x00, 0xF3});
    t.push_back(bus_dump::frame_at_unplug());
    detection(t, sequence, 3);
    t.push_back(bus_dump::frame(input_frame(0xFF, 0xFB, 0xFF), 3));
    return {"UnplugAndBack",
            t,
            {{Call::Kind::Init, 1},
             {Call::Kind::ReadPad, 0x10000},
             {Call::Kind::ReadPad, 0},
             {Call::Kind::ReadPad, 0x400},
             {Call::Kind::Fini}}};
}

// The board is pulled between two polls and put back: a capture of the bus
// shows no failed transfer then, only the board under a new address. The
// replay answers the next poll as a board gone.
Scenario pulled_between_calls()
{
    std::vector<Transfer> t;
    std::uint8_t sequence = detection(t, 0, 2);
    t.push_back(bus_dump::frame(input_frame(0xFE, 0xFF, 0xFF)));
    exchange(t, ++sequence, 0x24, {0x00, 0xF3});
    detection(t, sequence, 3);
    t.push_back(bus_dump::frame(input_frame(0xFF, 0xFB, 0xFF), 3));
    return {"PulledBetweenCalls",
            t,
            {{Call::Kind::Init, 1},
             {Call::Kind::ReadPad, 0x10000},
             {Call::Kind::ReadPad, 0},
             {Call::Kind::ReadPad, 0x400},
             {Call::Kind::Fini}}};
}

// What a detection of a Dragon or Chimera board puts on the bus (its EXTIO
// frames go nowhere with the pass-through's setting): the configuration, the
// 21 start-up packets as they stand, each answered, and the flush read that
// gives up after two reads that time out. The next command is numbered 4.
void startup(std::vector<Transfer> &t, std::uint8_t address)
{
    // Each row: its sequence byte and the bytes behind it.
    std::vector<std::pair<std::uint8_t, Bytes>> rows = {{0x00, {0x01}}, {0x00, {0x2F}}, {0x01, {0x27, 0x01}},
                                                        {0x02, {0x31}}, {0x03, {0x01}}, {0x04, {0x27, 0x00}}};
    for (std::uint8_t sequence = 0x05; sequence <= 0x0E; ++sequence) {
        Bytes behind(42, 0x00);
        behind[0] = 0x25;
        behind[1] = sequence <= 0x09 ? 0x10 : 0x00;
        rows.push_back({sequence, behind});
    }
    rows.insert(
        rows.end(),
        {{0x0F, {0x05, 0x00}}, {0x00, {0x2B, 0x01}}, {0x01, {0x29, 0x05}}, {0x02, {0x05, 0x30}}, {0x03, {0x27, 0x00}}});
    t.push_back(bus_dump::set_configuration(1, address));
    for (const auto &[sequence, behind] : rows) {
        Bytes packet = {0xAA, static_cast<std::uint8_t>(1 + behind.size()), sequence};
        packet.insert(packet.end(), behind.begin(), behind.end());
        t.push_back(bus_dump::out(packet, address));
        t.push_back(bus_dump::in(answer(sequence, behind[0]), address));
    }
    t.push_back(bus_dump::timed_out(bus_dump::in({}, address)));
    t.push_back(bus_dump::timed_out(bus_dump::in({}, address)));
}

// A Dragon board is started and polled, then pulled between two polls, and a
// P2IO board is plugged in its place: the library, finding no Dragon board
// after the loss, finds the P2IO board under a new address, sets up its
// pass-through and numbers on from the start-up's last command, and polls
// it and drives its lamps as a P2IO board.
Scenario other_model_in_its_place()
{
    std::vector<Transfer> t;
    startup(t, 2);
    t.push_back(bus_dump::frame(input_frame(0xFE, 0xFF, 0xFF)));
    const std::vector<Transfer> p2io = enumeration(sim::Model::P2IO, 3);
    t.insert(t.end(), p2io.begin(), p2io.end());
    std::uint8_t sequence = detection(t, 3, 3);
    t.push_back(bus_dump::frame(input_frame(0xFF, 0xFB, 0xFF), 3));
    exchange(t, ++sequence, 0x24, {0x00, 0xF2}, 3);
    return {"OtherModelInItsPlace",
            t,
            {{Call::Kind::Init, 1},
             {Call::Kind::ReadPad, 0x10000},
             {Call::Kind::ReadPad, 0},
             {Call::Kind::ReadPad, 0x400},
             {Call::Kind::P3io, 0x01},
             {Call::Kind::Fini}},
            {{"info", "zorvane", "Detected Dragon IO Board"},
             {"warning", "zorvane", "Libusb: no match for 1ccf, 8008."},
             {"info", "zorvane", "Detected P2IO Board"}},
            sim::Model::Dragon,
            sim::Model::P2IO};
}

// The first command's write timed out, and so did the read after it: the
// library sees the time-outs (the truncation line carries libusb's result)
// and goes on as it did.
Scenario time_outs()
{
    std::vector<Transfer> t;
    detection(t, 0, 2);
    t[2] = bus_dump::timed_out(t[2]); // the write of 0x23
    t.insert(t.begin() + 3, bus_dump::timed_out(bus_dump::in({})));
    return {"TimeOuts",
            t,
            {{Call::Kind::Init, 1}},
            {{"info", "zorvane:: bulk read",
              "Python23IO message to send was truncated. Sent " + std::to_string(-ETIMEDOUT) + "/4 bytes"}}};
}

// The usbmon captures begin with the first board's descriptors; the USBPcap
// ones began with the board plugged in already, and the test names it.
void with_descriptors(std::vector<Transfer> &t, sim::Model model)
{
    const std::vector<Transfer> first = enumeration(model, 2);
    t.insert(t.begin(), first.begin(), first.end());
}

enum class Form { UsbmonPcap, UsbpcapPcapng };

struct Case {
    std::string name;
    Scenario scenario;
    Form form;
};

Case make_case(Scenario scenario, Form form)
{
    return {scenario.name + std::string(form == Form::UsbmonPcap ? "Usbmon" : "Usbpcap"), std::move(scenario), form};
}

class BusCapture : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (std::system("text2pcap -v > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "text2pcap is not installed (scripts/setup installs it)";
        capture_log();
    }

    // Makes the capture file and reads it as the replay does.
    sim::Recording recorded(std::vector<Transfer> transfers, Form form, sim::Model first)
    {
        const auto path = std::filesystem::current_path() / "board.cap";
        int status = 0;
        if (form == Form::UsbmonPcap) {
            with_descriptors(transfers, first);
            status = bus_dump::text2pcap(bus_dump::usbmon_packets(transfers), 220, false, path);
        } else {
            status = bus_dump::text2pcap(bus_dump::usbpcap_packets(transfers), 249, true, path);
        }
        EXPECT_EQ(status, 0);
        const sim::CaptureFile file = sim::read_capture(path.string());
        EXPECT_EQ(file.form, form == Form::UsbmonPcap ? sim::CaptureFile::Form::Pcap : sim::CaptureFile::Form::Pcapng);
        EXPECT_EQ(file.packets.size(), 2 * transfers.size());
        return sim::read_recording(file);
    }

    // Makes the scenario's calls; the results are the replay's concern too,
    // but a wrong one is shown here first.
    static void call(const std::vector<Call> &calls)
    {
        for (const Call &c : calls) {
            switch (c.kind) {
            case Call::Kind::Init:
                EXPECT_EQ(kiv_io_init(nullptr, nullptr, nullptr), c.value != 0);
                break;
            case Call::Kind::ReadPad:
                EXPECT_EQ(kiv_io_read_pad(), c.value);
                break;
            case Call::Kind::P3io:
                kiv_io_set_lights_p3io(c.value);
                break;
            case Call::Kind::Extio:
                kiv_io_set_lights_extio(c.value);
                break;
            case Call::Kind::Fini:
                kiv_io_fini();
                break;
            }
        }
    }

    SettingsDirectory directory;
};

TEST_P(BusCapture, Replays)
{
    const Case &c = GetParam();
    sim::Recording recording = recorded(c.scenario.transfers, c.form, c.scenario.first);
    EXPECT_EQ(recording.source,
              c.form == Form::UsbmonPcap ? sim::Recording::Source::Usbmon : sim::Recording::Source::Usbpcap);
    // The usbmon captures hold the first board's descriptors; the USBPcap
    // ones do not, and the test names the board.
    ASSERT_FALSE(recording.session_boards.empty());
    EXPECT_EQ(recording.session_boards.front().descriptors.has_value(), c.form == Form::UsbmonPcap);
    sim::Replay replay(std::move(recording),
                       c.form == Form::UsbmonPcap ? std::nullopt : std::optional(c.scenario.first));
    directory.write(replay.settings_text(""));
    EXPECT_EQ(replay.extio_road(), sim::Replay::ExtioRoad::PassThrough);
    {
        sim::Cabinet cabinet;
        cabinet.plug(replay.make_board());
        call(c.scenario.calls);
        replay.finish();
        EXPECT_EQ(replay.board()->config().model, c.scenario.last);
    }
    for (const sim::Divergence &d : replay.divergences())
        ADD_FAILURE() << d.describe();
    const std::vector<LogLine> lines = logged();
    auto at = lines.begin();
    for (const LogLine &line : c.scenario.lines) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << line;
    }
}

// The capture says the library's last command was another than it is: the
// replay fails at that record, with both byte strings.
TEST_P(BusCapture, FailsAtAnEditedWrite)
{
    Case c = GetParam();
    std::size_t edited = 0;
    Bytes written;
    for (std::size_t i = c.scenario.transfers.size(); i-- > 0;) {
        Transfer &t = c.scenario.transfers[i];
        if (t.endpoint == 0x02 && t.type == Transfer::Type::Bulk && !t.timed_out) {
            written = t.data;
            t.data.back() ^= 0x01;
            edited = i;
            break;
        }
    }
    ASSERT_FALSE(written.empty());
    const Bytes recorded_bytes = c.scenario.transfers[edited].data;
    sim::Recording recording = recorded(c.scenario.transfers, c.form, c.scenario.first);
    // Two packets a transfer, the submission first: it holds an OUT's bytes.
    // The usbmon form begins with the two descriptor transfers.
    const std::size_t record = 2 * (edited + (c.form == Form::UsbmonPcap ? 2 : 0)) + 1;
    sim::Replay replay(std::move(recording), c.scenario.first);
    directory.write(replay.settings_text(""));
    {
        sim::Cabinet cabinet;
        cabinet.plug(replay.make_board());
        call(c.scenario.calls);
        replay.finish();
    }
    const auto first = replay.first_divergence();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->record, record) << first->describe();
    EXPECT_EQ(first->what, "bulk OUT on 0x02");
    EXPECT_EQ(first->recorded, sim::hex_of(recorded_bytes));
    EXPECT_EQ(first->replayed, sim::hex_of(written));
    EXPECT_EQ(replay.divergences().size(), 1u) << replay.divergences().back().describe();
}

// The same capture replayed from the command line, the host's calls named
// in a file as the test names them here.
TEST_P(BusCapture, ReplaysFromTheTestMenu)
{
    const Case &c = GetParam();
    std::vector<Transfer> transfers = c.scenario.transfers;
    const auto path = std::filesystem::current_path() / "board.cap";
    if (c.form == Form::UsbmonPcap) {
        with_descriptors(transfers, c.scenario.first);
        ASSERT_EQ(bus_dump::text2pcap(bus_dump::usbmon_packets(transfers), 220, false, path), 0);
    } else {
        ASSERT_EQ(bus_dump::text2pcap(bus_dump::usbpcap_packets(transfers), 249, true, path), 0);
    }
    const auto calls = std::filesystem::current_path() / "calls.txt";
    {
        std::ofstream out(calls);
        out << "# " << c.name << "\n";
        if (c.form == Form::UsbpcapPcapng)
            out << "model " << sim::name_of(c.scenario.first) << "   # USBPcap shows no descriptors of it here\n";
        out << "hd 0\n";
        for (const Call &call : c.scenario.calls) {
            static const char *const names[] = {"kiv_io_init", "kiv_io_read_pad", "kiv_io_set_lights_p3io",
                                                "kiv_io_set_lights_extio", "kiv_io_fini"};
            out << names[static_cast<int>(call.kind)];
            if (call.kind != Call::Kind::Fini)
                out << " 0x" << std::hex << call.value << std::dec;
            out << "\n";
        }
    }
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 0);
    const CommandOutput run =
        run_command(std::string(KIVIO_TESTMENU) + " --plain --library " KIVIO_LIBRARY " --replay " + path.string() +
                    " --calls " + calls.string() + " 2>&1");
    std::string text;
    for (const std::string &line : run.lines)
        text += line + "\n";
    EXPECT_EQ(run.status, 0) << text;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "replay: as recorded") << text;
    const bool said = std::find(run.lines.begin(), run.lines.end(),
                                "replay: USBPcap gives a write's completion no count: a short write replays as a "
                                "whole one") != run.lines.end();
    EXPECT_EQ(said, c.form == Form::UsbpcapPcapng) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BusCapture,
    ::testing::Values(make_case(lamps_and_pads(), Form::UsbmonPcap), make_case(lamps_and_pads(), Form::UsbpcapPcapng),
                      make_case(unplug_and_back(), Form::UsbmonPcap), make_case(unplug_and_back(), Form::UsbpcapPcapng),
                      make_case(pulled_between_calls(), Form::UsbmonPcap),
                      make_case(pulled_between_calls(), Form::UsbpcapPcapng),
                      make_case(other_model_in_its_place(), Form::UsbmonPcap),
                      make_case(other_model_in_its_place(), Form::UsbpcapPcapng),
                      make_case(time_outs(), Form::UsbmonPcap), make_case(time_outs(), Form::UsbpcapPcapng)),
    [](const auto &info) { return info.param.name; });

} // namespace
