// A capture of a whole session through the exports: start-up, pads, lamp
// words, EXTIO words, an unplug and a reconnection, read back record by
// record and, on Linux, through tshark against what the simulated board saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture_records.h"
#include "kivio.h"
#include "cabinet_test.h"

namespace {
using namespace capture_file;
using Kind = sim::Event::Kind;

// One export call the test made and what it returned.
struct Call {
    // The number the capture gives the export: 2 init, 3 read_pad, 4 P3IO lights, 5 EXTIO lights,
    // 6 fini. The logger test finds kiv_io_set_loggers under 1.
    std::uint8_t kind;
    // Unused arguments stay 0, since all four are compared with both records of the call.
    std::uint64_t args[4];
    // 0 for exports that return nothing, 1 for a successful kiv_io_init, the pad word for a poll.
    std::uint64_t result;
};

// Tests call run_session first and then compare its three results: calls_ (what was asked), lines_
// (what the host was told) and file_ (what the capture holds).
class CapturedSession : public CabinetTest {
protected:
    std::string path() const { return (std::filesystem::current_path() / "session.pcapng").string(); }

    // The session every test here reads back; board() is the board it ran on.
    void run_session(sim::Model model)
    {
        // Settings and capture path have to be in place before kiv_io_init, because the capture
        // line is the first thing init logs. The Variable lives to the end of this function, past
        // kiv_io_fini.
        write_settings();
        Variable variable(path());
        board_ = &cabinet.plug(model);
        // Drops whatever was logged before init, so that lines_ can be compared with the recorded
        // log line for line.
        clear_log();
        int a = 0, b = 0, c = 0;
        const bool found = kiv_io_init(&a, &b, &c);
        ASSERT_TRUE(found);
        // The addresses serve as plain numbers in later comparisons and are not followed, so it
        // does not matter that a, b and c are gone by then.
        calls_.push_back({2, {address(&a), address(&b), address(&c), 0}, 1});

        board_->set_inputs(0xFE, 0x7F, 0xEF);
        // The session makes 26 polls in all: 20 here, 2 while unplugged and 4 after the replug.
        // With init, seven light words and fini that is 35 calls.
        for (int i = 0; i < 20; ++i)
            poll();
        // One bit in each of the three lowest hex digits, then every bit, then none, so lamps are
        // also switched off again.
        for (std::uint32_t word : {0x1u, 0x10u, 0x100u, 0xFFFFFFFFu, 0x0u}) {
            kiv_io_set_lights_p3io(word);
            calls_.push_back({4, {word, 0, 0, 0}, 0});
        }
        for (std::uint32_t word : {0x4000u, 0x78780000u}) {
            kiv_io_set_lights_extio(word);
            calls_.push_back({5, {word, 0, 0, 0}, 0});
        }
        // The polls in between meet a missing board and produce the failed reads that several
        // tests look for. The polls after the replug bring the second set-up, which the pause
        // tests count.
        cabinet.unplug(*board_);
        poll();
        poll();
        cabinet.replug(*board_);
        poll();
        for (int i = 0; i < 3; ++i)
            poll();
        // Ends the capture. The log and the file are read only after this, so both include what
        // closing adds, such as the end record and the interface statistics.
        kiv_io_fini();
        calls_.push_back({6, {0, 0, 0, 0}, 0});
        lines_ = logged();
        file_ = pcapng::read(path());
        ASSERT_TRUE(file_.opened);
    }

    // Stores the word as returned rather than an expected one, so the return record is held
    // against what the caller really got.
    void poll()
    {
        const std::uint32_t word = kiv_io_read_pad();
        calls_.push_back({3, {0, 0, 0, 0}, word});
    }

    // Goes through the unsigned uintptr_t, so a 32-bit pointer is widened with zeros and not with
    // its sign bit.
    static std::uint64_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

    // Usable only after run_session has plugged the board, as board_ is null before that.
    sim::Board &board() { return *board_; }

    // Points at the board that cabinet.plug returned; this fixture does not delete it. The same
    // object is unplugged and replugged, so its events span both connections.
    sim::Board *board_ = nullptr;
    // In the order made, which is how the export records are matched to them.
    std::vector<Call> calls_;
    std::vector<LogLine> lines_;
    pcapng::File file_;
};

class EachModel : public CapturedSession, public ::testing::WithParamInterface<sim::Model> {};

// Turns the board's events into hex text in their original order. Text reads well in a failure
// message and is the form in which tshark's data is compared.
std::vector<std::string> hex_of(const std::vector<sim::Event> &events)
{
    std::vector<std::string> texts;
    for (const sim::Event &event : events)
        texts.push_back(hex(event.bytes));
    return texts;
}

// Each transfer is a submission and a completion with the same IRP id; OUT
// data rides on the submission, IN data on the completion.
TEST_P(EachModel, TransfersInTheFileAreTheOnesTheBoardSaw)
{
    run_session(GetParam());
    std::vector<std::string> out, bulk_in, interrupt_in;
    std::map<std::uint64_t, std::pair<int, int>> halves; // irp: submissions, completions
    for (const pcapng::Packet &packet : file_.on(usb_records)) {
        const UsbPcap r = as_usbpcap(packet.data);
        // The binding refers into the map, and a new irp starts at {0, 0}, so the increment below
        // updates the stored pair.
        auto &[submissions, completions] = halves[r.irp];
        (r.completion ? completions : submissions)++;
        // The braces turn the byte into an int; streamed as it is, it would print as a character.
        EXPECT_TRUE(r.endpoint == 0x02 || r.endpoint == 0x81 || r.endpoint == 0x83) << int{r.endpoint};
        // USBPcap numbers interrupt transfers 1 and bulk transfers 3. Of the three endpoints only
        // 0x83 is an interrupt one.
        EXPECT_EQ(r.transfer, r.endpoint == 0x83 ? 1 : 3);
        if (!r.completion) {
            // A submission has no outcome yet, so its status is 0 even when the transfer fails
            // later.
            EXPECT_EQ(r.status, 0u);
            if (r.endpoint == 0x02)
                out.push_back(hex(r.data));
            else
                EXPECT_TRUE(r.data.empty());
        } else if (r.endpoint == 0x02) {
            EXPECT_TRUE(r.data.empty());
        } else if (r.status == 0) {
            (r.endpoint == 0x81 ? bulk_in : interrupt_in).push_back(hex(r.data));
        } else {
            // A failed read brings no bytes and is left out of the lists, which therefore match
            // the board's own record of what it delivered.
            EXPECT_TRUE(r.data.empty());
        }
    }
    // {1, 0} would be a transfer without a completion, and {2, 2} an id used for two transfers.
    for (const auto &[irp, count] : halves)
        EXPECT_EQ(count, std::make_pair(1, 1)) << "irp " << irp;
    // Two empty lists would compare equal, so output and interrupt traffic must exist before the
    // comparisons mean anything. bulk_in has no such demand.
    EXPECT_FALSE(out.empty());
    EXPECT_FALSE(interrupt_in.empty());
    EXPECT_EQ(out, hex_of(board().events(Kind::BulkOut)));
    EXPECT_EQ(bulk_in, hex_of(board().events(Kind::BulkIn)));
    EXPECT_EQ(interrupt_in, hex_of(board().events(Kind::InterruptIn)));
}

#ifndef _WIN32
// Repeats the comparison with an independent reader: the test's own parser could share a
// misreading of the format with the writer, tshark would not.
TEST_P(EachModel, TsharkShowsTheEndpointsAndBytesTheBoardSaw)
{
    run_session(GetParam());
    // Starts as a failure, so a status that is not filled in stops the test below.
    int status = -1;
    const std::vector<TsharkTransfer> transfers = tshark_transfers(path(), &status);
    ASSERT_EQ(status, 0) << "tshark read the whole file";
    std::vector<std::string> out, bulk_in, interrupt_in;
    std::set<std::string> endpoints;
    for (const TsharkTransfer &t : transfers) {
        endpoints.insert(t.endpoint);
        // Direction 0 is the submission and 1 the completion. OUT bytes are therefore taken at 0
        // and IN bytes at 1, and the latter only with a zero status.
        if (t.direction == 0 && t.endpoint == "0x02")
            out.push_back(t.data);
        if (t.direction == 1 && t.status == "0x00000000" && t.endpoint == "0x81")
            bulk_in.push_back(t.data);
        if (t.direction == 1 && t.status == "0x00000000" && t.endpoint == "0x83")
            interrupt_in.push_back(t.data);
    }
    // Both halves of a transfer count here, so a single record that tshark could not dissect makes
    // the numbers differ.
    EXPECT_EQ(transfers.size(), file_.on(usb_records).size()) << "tshark dissects every USB record";
    EXPECT_EQ(endpoints, (std::set<std::string>{"0x02", "0x81", "0x83"}));
    EXPECT_EQ(out, hex_of(board().events(Kind::BulkOut)));
    EXPECT_EQ(bulk_in, hex_of(board().events(Kind::BulkIn)));
    EXPECT_EQ(interrupt_in, hex_of(board().events(Kind::InterruptIn)));

    // The reads that failed at the unplug show as the board gone.
    const bool gone = std::any_of(transfers.begin(), transfers.end(), [](const TsharkTransfer &t) {
        // Looks at completions of the interrupt endpoint only; one with this status is enough.
        return t.direction == 1 && t.endpoint == "0x83" && t.status == "0xc0007000";
    });
    EXPECT_TRUE(gone);
}
#endif

INSTANTIATE_TEST_SUITE_P(Models, EachModel,
                         ::testing::ValuesIn(sim::models()),
                         [](const auto &info) { return std::string(sim::name_of(info.param)); });

// Call i owns records 2i and 2i + 1, entry before return. This holds because the test makes its
// calls one after another: 35 calls give 70 records.
TEST_F(CapturedSession, EachExportCallIsRecordedOnEntryAndOnReturn)
{
    run_session(sim::Model::P2IO);
    const std::vector<ExportCall> records = all<ExportCall>(file_, export_records, as_export_call);
    // Has to stop the test on a mismatch, as the loop indexes records by the number of calls.
    ASSERT_EQ(records.size(), 2 * calls_.size());
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i << " kind " << int{calls_[i].kind});
        const ExportCall &entry = records[2 * i];
        const ExportCall &exit = records[2 * i + 1];
        EXPECT_EQ(entry.kind, calls_[i].kind);
        EXPECT_FALSE(entry.returning);
        EXPECT_EQ(exit.kind, calls_[i].kind);
        EXPECT_TRUE(exit.returning);
        for (int a = 0; a < 4; ++a) {
            EXPECT_EQ(entry.args[a], calls_[i].args[a]);
            EXPECT_EQ(exit.args[a], calls_[i].args[a]);
        }
        // The result is not known on entry, so the entry record holds 0 and only the return record
        // carries the value.
        EXPECT_EQ(entry.result, 0u);
        EXPECT_EQ(exit.result, calls_[i].result);
    }
}

// Does not use run_session, because the sinks have to change between init and fini.
TEST_F(CapturedSession, LoggersSetDuringACaptureAreRecordedWithTheirSinks)
{
    write_settings();
    Variable variable(path());
    cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // No sinks at all: the lines still reach the capture, marked as lost.
    kiv_io_set_loggers(nullptr, nullptr, nullptr, nullptr);
    // With the board gone, the next poll searches for one in vain and logs the full set of
    // no-board lines while no sink is set.
    cabinet.unplug(*cabinet.boards().front());
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    // Gives the log its sinks back before closing, so the lines marked as lost can come only from
    // the stretch without sinks.
    capture_log();
    kiv_io_fini();

    file_ = pcapng::read(path());
    const std::vector<ExportCall> records = all<ExportCall>(file_, export_records, as_export_call);
    std::vector<ExportCall> set_loggers;
    std::copy_if(records.begin(), records.end(), std::back_inserter(set_loggers),
                 [](const ExportCall &r) { return r.kind == 1; });
    // Two calls with two records each: 0 and 1 belong to the call with null sinks, 2 and 3 to the
    // one made by capture_log.
    ASSERT_EQ(set_loggers.size(), 4u);
    for (int a = 0; a < 4; ++a) {
        EXPECT_EQ(set_loggers[0].args[a], 0u);
        EXPECT_NE(set_loggers[2].args[a], 0u);
    }

    std::vector<LogLine> lost;
    for (const LogRecord &r : all<LogRecord>(file_, log_records, as_log_record)) {
        // Bit 0 of the flags marks a line that had no sink to go to.
        if ((r.flags & 1) != 0)
            lost.push_back({r.sink, r.tag, r.text});
    }
    EXPECT_EQ(lost, no_board_lines());
}

TEST_F(CapturedSession, EachLogLineIsRecordedAsTheHostGotIt)
{
    run_session(sim::Model::P2IO);
    std::vector<LogLine> recorded;
    for (const LogRecord &r : all<LogRecord>(file_, log_records, as_log_record)) {
        // The sinks stay set for the whole session, so no line may be marked as lost.
        EXPECT_EQ(r.flags, 0u) << r.text;
        recorded.push_back({r.sink, r.tag, r.text});
    }
    EXPECT_EQ(recorded, lines_);
    ASSERT_FALSE(recorded.empty());
    // The capture is opened before init logs anything else; otherwise earlier lines would be
    // missing from the file.
    EXPECT_EQ(recorded.front(), at_info("Capture to " + path()));

    // The format beside the text.
    const std::vector<LogRecord> records = all<LogRecord>(file_, log_records, as_log_record);
    const auto board_type =
        std::find_if(records.begin(), records.end(), [](const LogRecord &r) { return r.text == "Board type is 2"; });
    // Must stop the test when nothing was found, since the next line reads through the iterator.
    ASSERT_NE(board_type, records.end());
    EXPECT_EQ(board_type->format, "Board type is %d");
}

TEST_F(CapturedSession, LibusbCallsAreRecordedWithTheirArgumentsAndResults)
{
    run_session(sim::Model::P2IO);
    const std::vector<UsbCall> calls = all<UsbCall>(file_, libusb_records, as_usb_call);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, 1); // usb_init
    EXPECT_EQ(calls[1].kind, 2); // usb_find_busses
    EXPECT_EQ(calls[2].kind, 3); // usb_find_devices

    // Detection: a scan for each model in table order, up to the P2IO board.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scanned;
    // 0 means that no device has been opened yet; the first recorded usb_open ends the loop below.
    std::uint64_t handle = 0;
    std::size_t i = 3;
    // The increment still runs after the open is found, so i ends one past it: calls[i - 1] is the
    // open, calls[i - 2] the scan before it and calls[i] the first call on the new handle.
    for (; i < calls.size() && handle == 0; ++i) {
        if (calls[i].kind == 4) {
            scanned.emplace_back(calls[i].arg[0], calls[i].arg[1]);
            // The third argument is the number of devices seen, which must agree with the list
            // stored in the record.
            EXPECT_EQ(calls[i].arg[2], calls[i].seen.size());
        }
        if (calls[i].kind == 5) {
            EXPECT_EQ(calls[i].result, 1);
            EXPECT_EQ(calls[i].arg[0], 0x0000u);
            EXPECT_EQ(calls[i].arg[1], 0x7305u);
            handle = calls[i].handle;
        }
    }
    ASSERT_NE(handle, 0u);
    // Dragon, Chimera and P2IO are tried in that order. The search stops at the first match, so an
    // earlier model being found would shorten this list.
    EXPECT_EQ(scanned, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                           {0x1CCF, 0x8008}, {0x0000, 0x5731}, {0x0000, 0x7305}}));
    const UsbCall &p2io_scan = calls[i - 2];
    ASSERT_EQ(p2io_scan.kind, 4);
    EXPECT_EQ(p2io_scan.result, 1);
    const auto taken =
        std::find_if(p2io_scan.seen.begin(), p2io_scan.seen.end(), [](const UsbCall::Device &d) { return d.taken; });
    ASSERT_NE(taken, p2io_scan.seen.end());
    EXPECT_EQ(taken->product, 0x7305);
    // The USB records name the bus and address the scan saw.
    const UsbPcap first = as_usbpcap(file_.on(usb_records).front().data);
    // The first USB record dates from before the unplug, so it belongs to the device of this first
    // scan.
    EXPECT_EQ(first.bus, taken->bus);
    EXPECT_EQ(first.device, taken->address);

    // Guards both calls[i] and calls[i + 1].
    ASSERT_LT(i + 1, calls.size());
    EXPECT_EQ(calls[i].kind, 6); // usb_set_configuration(1)
    EXPECT_EQ(calls[i].arg[0], 1u);
    EXPECT_EQ(calls[i].result, 0);
    EXPECT_EQ(calls[i + 1].kind, 7); // usb_claim_interface(0)
    EXPECT_EQ(calls[i + 1].arg[0], 0u);
    EXPECT_EQ(calls[i + 1].result, 0);

    // Closed at the end: the last three calls, on the handle of the replug.
    const std::size_t n = calls.size();
    // Closing selects the alternate setting, resets and then closes, in this order, since the
    // handle is of no use after usb_close.
    EXPECT_EQ(calls[n - 3].kind, 8);  // usb_set_altinterface(0)
    EXPECT_EQ(calls[n - 2].kind, 9);  // usb_reset
    EXPECT_EQ(calls[n - 1].kind, 10); // usb_close
    EXPECT_EQ(calls[n - 1].handle, calls[n - 3].handle);

    // Each transfer's record carries its endpoint, size, time-out and exact
    // result, and names the USB records of the same transfer.
    std::map<std::uint64_t, std::vector<UsbPcap>> by_irp;
    for (const pcapng::Packet &packet : file_.on(usb_records)) {
        const UsbPcap r = as_usbpcap(packet.data);
        // Records are added in file order, so index 0 is the submission and index 1 the
        // completion.
        by_irp[r.irp].push_back(r);
    }
    std::size_t transfers = 0;
    bool failed_read = false;
    for (const UsbCall &call : calls) {
        // Kinds from 11 up are the transfers: 11 writes to 0x02, 12 reads 0x81 and the remaining
        // one reads 0x83.
        if (call.kind < 11)
            continue;
        ++transfers;
        SCOPED_TRACE(testing::Message() << "irp " << call.irp);
        // An irp without USB records gets a new, empty entry here, which the size check then
        // catches.
        const std::vector<UsbPcap> &halves = by_irp[call.irp];
        ASSERT_EQ(halves.size(), 2u);
        EXPECT_EQ(halves[0].endpoint, call.arg[0]);
        EXPECT_EQ(call.arg[2], 1000u);
        if (call.kind == 11) {
            EXPECT_EQ(call.arg[0], 0x02u);
            EXPECT_EQ(call.arg[1], halves[0].data.size());
            // A write must send everything it was given: for 20 bytes the result is 20.
            EXPECT_EQ(call.result, static_cast<std::int32_t>(call.arg[1]));
        } else {
            EXPECT_EQ(call.arg[0], call.kind == 12 ? 0x81u : 0x83u);
            // These are the sizes asked for. The result may be smaller and is compared with the
            // bytes in the completion.
            EXPECT_EQ(call.arg[1], call.kind == 12 ? 64u : 16u);
            if (call.result >= 0) {
                EXPECT_EQ(halves[1].status, 0u);
                EXPECT_EQ(static_cast<std::int32_t>(halves[1].data.size()), call.result);
            } else {
                failed_read = true;
                EXPECT_NE(halves[1].status, 0u);
            }
        }
    }
    // The loop covers libusb records without USB records; this covers the reverse, USB records
    // that no libusb call accounts for.
    EXPECT_EQ(transfers, by_irp.size());
    EXPECT_TRUE(failed_read) << "the reads at the unplug failed";
}

TEST_F(CapturedSession, PausesAreRecordedWithWhereAndHowLong)
{
    run_session(sim::Model::Dragon);
    std::map<std::pair<int, std::uint32_t>, int> pauses_seen;
    for (const Pause &p : pauses(file_))
        ++pauses_seen[{p.site, p.ms}];
    const auto polls = std::count_if(calls_.begin(), calls_.end(), [](const Call &c) { return c.kind == 3; });
    EXPECT_EQ(pauses_seen[std::make_pair(1, 1u)], polls);
    // The start-up sequence at init and again at the reconnection.
    EXPECT_EQ(pauses_seen[std::make_pair(3, 100u)], 2 * 21);
}

TEST_F(CapturedSession, PassThroughPausesAreRecorded)
{
    run_session(sim::Model::P2IO);
    int pass_through = 0;
    for (const Pause &p : pauses(file_)) {
        if (p.site == 4) {
            EXPECT_EQ(p.ms, 36u);
            ++pass_through;
        }
    }
    // One at each set-up (init and reconnection) and one per EXTIO frame.
    const std::vector<sim::Bytes> packets = board().packets();
    const auto frames =
        std::count_if(packets.begin(), packets.end(), [](const sim::Bytes &p) { return p.size() > 3 && p[3] == 0x3A; });
    EXPECT_GT(frames, 0);
    EXPECT_EQ(pass_through, 2 + frames);
}

TEST_F(CapturedSession, EndsWithTheCountsOfEveryInterface)
{
    run_session(sim::Model::P2IO);
    EXPECT_TRUE(file_.section_header);
    EXPECT_TRUE(file_.ends_whole);
    ASSERT_EQ(file_.interfaces.size(), 7u);
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {249, "usb"}, {147, "libusb"}, {148, "extio-serial"}, {150, "exports"},
        {151, "log"}, {152, "pause"},  {153, "capture"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(file_.interfaces[i].link_type, expected[i].first);
        EXPECT_EQ(file_.interfaces[i].name, expected[i].second);
    }

    // The start, what each detection that found the board read from the
    // settings file (at init and at the reconnection), the end.
    const std::vector<pcapng::Packet> own = file_.on(capture_records);
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(file_.packets.front().interface, static_cast<std::uint32_t>(capture_records));
    EXPECT_EQ(file_.packets.back().interface, static_cast<std::uint32_t>(capture_records));
    const Bytes &start = own[0].data;
    EXPECT_EQ(as_header(start).kind, 1);
    EXPECT_EQ(pcapng::u32(start, 8), 1u) << "layout version";
    EXPECT_EQ(pcapng::u64(start, 32), own[0].time) << "the system clock at the start is the first time stamp";
    EXPECT_EQ(pcapng::text(start, 44 + pcapng::u16(start, 40), pcapng::u16(start, 42)), path());

    for (std::size_t i : {1, 2}) {
        const SettingsRead read = as_settings(own[i].data);
        EXPECT_EQ(as_header(own[i].data).kind, 3);
        EXPECT_TRUE(read.from_file);
        EXPECT_EQ(read.values, (std::vector<std::string>{"VCOM4", "3", "VNONE", "0"}));
    }

    const End end = as_end(own[3].data);
    EXPECT_EQ(as_header(own[3].data).kind, 2);
    EXPECT_EQ(end.written, file_.packets.size() - 1);
    EXPECT_EQ(end.dropped, 0u);
    ASSERT_EQ(file_.statistics.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file_.statistics[i].received, file_.on(i).size());
        EXPECT_EQ(file_.statistics[i].dropped, 0u);
        EXPECT_EQ(end.dropped_on[i], 0u);
        EXPECT_EQ(file_.statistics[i].start, own[0].time);
        EXPECT_EQ(file_.statistics[i].end, own.back().time);
    }

    // Time stamps: never before the start, never back within one thread.
    std::map<std::uint32_t, std::uint64_t> last_of_thread;
    for (const pcapng::Packet &packet : file_.packets) {
        EXPECT_GE(packet.time, own[0].time);
        EXPECT_LE(packet.time, own.back().time);
        if (packet.interface == usb_records)
            continue;
        std::uint64_t &last = last_of_thread[as_header(packet.data).thread];
        EXPECT_GE(packet.time, last);
        last = packet.time;
    }
}

} // namespace
