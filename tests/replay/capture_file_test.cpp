// The capture reader on files of both forms, built here block by block: the
// byte orders, the time-stamp resolutions, several sections and interfaces,
// and a file cut off inside a record; the reader that hands the packets out
// one at a time, on them, on the committed captures, on a long capture made
// as it is read, and on a FIFO written as it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#  include <condition_variable>
#  include <fcntl.h>
#  include <mutex>
#  include <sys/stat.h>
#  include <thread>
#  include <unistd.h>
#endif

#include "capture_file.h"
#include "capture_open.h"
#include "recording.h"

#ifndef _WIN32
#  include "heap_count.h"
#endif

namespace {
using Bytes = std::vector<std::uint8_t>;

// Writes fields in one byte order.
struct Writer {
    // Read by field() on each call, so every multi-byte field of one Writer follows the same
    // order; single bytes and raw data are unaffected.
    bool big = false;
    Bytes bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { field(v, 2); }
    void u32(std::uint32_t v) { field(v, 4); }
    void raw(const Bytes &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    // Rounds the size up to a multiple of four with zeros, so 5 bytes become 8 and 8 stay 8. It
    // counts from the start of this Writer, which matches the alignment in the file because a
    // block's type and length take 8 bytes before the body.
    void pad() { bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0); }
    void field(std::uint64_t v, int size)
    {
        // The shift picks the byte to write next: for 0x0102 in two bytes, big-endian shifts by 8
        // then 0 and gives 01 02, little-endian gives 02 01.
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (big ? size - 1 - i : i))));
    }
};

// A pcapng block: type, total length, body, total length.
Bytes block(bool big, std::uint32_t type, const Bytes &body)
{
    Writer w{big, {}};
    w.u32(type);
    // The 12 is the type and the two copies of the length, four bytes each. The body must come
    // already padded, as nothing is padded here.
    w.u32(static_cast<std::uint32_t>(12 + body.size()));
    w.raw(body);
    w.u32(static_cast<std::uint32_t>(12 + body.size()));
    return w.bytes;
}

// The byte-order magic goes out in the section's own order, which tells a reader how to take the
// fields after it. The block type 0x0A0D0D0A reads the same both ways, so it is recognised before
// the order is known.
Bytes section(bool big)
{
    Writer w{big, {}};
    w.u32(0x1A2B3C4D);
    w.u16(1);
    w.u16(0);
    // All ones means the section's length is not given, so a reader has to find its end from the
    // blocks.
    w.field(~std::uint64_t{0}, 8);
    return block(big, 0x0A0D0D0A, w.bytes);
}

Bytes interface(bool big, std::uint16_t link, const std::string &name, std::optional<std::uint8_t> resolution = {})
{
    Writer w{big, {}};
    w.u16(link);
    w.u16(0);
    w.u32(65535);
    // Option 2 is the interface name. Its length leaves out the padding that follows the text.
    w.u16(2);
    w.u16(static_cast<std::uint16_t>(name.size()));
    w.raw(Bytes(name.begin(), name.end()));
    w.pad();
    // Without this option the stamps count microseconds. Its value is a single byte, so three
    // bytes of padding follow.
    if (resolution) {
        w.u16(9);
        w.u16(1);
        w.u8(*resolution);
        w.pad();
    }
    w.u16(0);
    w.u16(0);
    return block(big, 1, w.bytes);
}

// The interface number counts within the current section, not over the whole file.
Bytes enhanced(bool big, std::uint32_t interface, std::uint64_t stamp, const Bytes &data)
{
    Writer w{big, {}};
    w.u32(interface);
    // The high half comes first in either byte order, so the stamp cannot be written as one
    // eight-byte field: little-endian would swap the halves.
    w.u32(static_cast<std::uint32_t>(stamp >> 32));
    w.u32(static_cast<std::uint32_t>(stamp));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.raw(data);
    w.pad();
    return block(big, 6, w.bytes);
}

// An interface statistics block: packets received, and the first time.
Bytes statistics(bool big, std::uint32_t interface, std::uint64_t received, std::uint64_t start)
{
    Writer w{big, {}};
    w.u32(interface);
    w.u32(0);
    w.u32(0);
    w.u16(2);
    w.u16(8);
    w.u32(static_cast<std::uint32_t>(start >> 32));
    w.u32(static_cast<std::uint32_t>(start));
    w.u16(4);
    w.u16(8);
    w.field(received, 8);
    w.u16(0);
    w.u16(0);
    return block(big, 5, w.bytes);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes pcap(bool big, bool nano, const std::vector<std::pair<std::uint32_t, Bytes>> &packets)
{
    Writer w{big, {}};
    // The magic carries both facts a reader needs: its byte order, and whether the fractions are
    // micro- or nanoseconds.
    w.u32(nano ? 0xA1B23C4D : 0xA1B2C3D4);
    w.u16(2);
    w.u16(4);
    w.u32(0);
    w.u32(0);
    w.u32(65535);
    w.u32(220);
    // Unlike pcapng blocks, these records have no padding and no trailing length, so each starts
    // right after the data before it.
    for (const auto &[fraction, data] : packets) {
        w.u32(1700000000);
        w.u32(fraction);
        w.u32(static_cast<std::uint32_t>(data.size()));
        w.u32(static_cast<std::uint32_t>(data.size()));
        w.raw(data);
    }
    return w.bytes;
}

struct PcapCase {
    const char *name;
    bool big;
    bool nano;
};

class Pcap : public ::testing::TestWithParam<PcapCase> {};

TEST_P(Pcap, ReadsEachByteOrderAndResolution)
{
    const PcapCase c = GetParam();
    // A quarter of a second in either unit, so all four cases expect the same 250000 microseconds.
    const std::uint32_t fraction = c.nano ? 250'000'000 : 250'000;
    const sim::CaptureFile file = sim::parse_capture(pcap(c.big, c.nano, {{fraction, {1, 2, 3}}, {0, {}}}));
    EXPECT_EQ(file.form, sim::CaptureFile::Form::Pcap);
    ASSERT_EQ(file.interfaces.size(), 1u);
    EXPECT_EQ(file.interfaces[0].link_type, 220);
    ASSERT_EQ(file.packets.size(), 2u);
    EXPECT_EQ(file.packets[0].number, 1u);
    EXPECT_EQ(file.packets[0].time_us, 1700000000LL * 1000000 + 250000);
    EXPECT_EQ(file.packets[0].data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(file.packets[1].data.empty());
    EXPECT_FALSE(file.cut_short);
}

INSTANTIATE_TEST_SUITE_P(Forms, Pcap,
                         ::testing::Values(PcapCase{"LittleMicro", false, false}, PcapCase{"BigMicro", true, false},
                                           PcapCase{"LittleNano", false, true}, PcapCase{"BigNano", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Pcapng, KeepsTheInterfacesOfEverySectionApart)
{
    // A little-endian section with two interfaces, then a big-endian one
    // whose interface 0 is the file's third.
    const Bytes bytes = section(false) + interface(false, 249, "usb") + interface(false, 147, "libusb", 9) +
                        enhanced(false, 1, 1'500'000'000, {0xAA}) + enhanced(false, 0, 7, {1, 2}) + section(true) +
                        interface(true, 220, "usbmon1", 0x80 | 10) + enhanced(true, 0, 3 * 1024 + 512, {9});
    const sim::CaptureFile file = sim::parse_capture(bytes);
    EXPECT_EQ(file.form, sim::CaptureFile::Form::Pcapng);
    ASSERT_EQ(file.interfaces.size(), 3u);
    EXPECT_EQ(file.interfaces[0].name, "usb");
    EXPECT_EQ(file.interfaces[1].link_type, 147);
    EXPECT_EQ(file.interfaces[2].link_type, 220);
    EXPECT_EQ(file.interfaces[2].name, "usbmon1");
    ASSERT_EQ(file.packets.size(), 3u);
    EXPECT_EQ(file.packets[0].interface, 1u);
    EXPECT_EQ(file.packets[0].time_us, 1'500'000); // nanoseconds
    EXPECT_EQ(file.packets[1].interface, 0u);
    EXPECT_EQ(file.packets[1].time_us, 7); // microseconds, the default
    // Interface 0 of the second section, after the two of the first.
    EXPECT_EQ(file.packets[2].interface, 2u);
    // The stamp is 3584 and the resolution byte has its top bit set, which makes it a power of
    // two: 3584 / 2^10 is 3.5 seconds.
    EXPECT_EQ(file.packets[2].time_us, 3'500'000); // 1/1024 s
    EXPECT_EQ(file.packets[2].data, (Bytes{9}));
}

// A host that exits in the middle of a write leaves part of a block: the
// records before it are all there.
TEST(Pcapng, EndsAtTheLastWholeBlock)
{
    const Bytes whole = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1, 2, 3, 4, 5});
    const Bytes next = enhanced(false, 0, 2, {6, 7, 8});
    // Starts at 1 because a cut of 0 leaves a complete file, and stops one byte short of the whole
    // block.
    for (std::size_t cut = 1; cut < next.size(); ++cut) {
        const sim::CaptureFile file = sim::parse_capture(whole + Bytes(next.begin(), next.begin() + cut));
        ASSERT_EQ(file.packets.size(), 1u) << cut;
        EXPECT_TRUE(file.cut_short) << cut;
    }
    const sim::CaptureFile file = sim::parse_capture(whole + next);
    EXPECT_EQ(file.packets.size(), 2u);
    EXPECT_FALSE(file.cut_short);
}

TEST(Pcap, EndsAtTheLastWholeRecord)
{
    const Bytes bytes = pcap(false, false, {{0, {1, 2, 3}}, {0, {4, 5, 6, 7}}});
    // The second record keeps its header, which promises four bytes, but only two of them remain.
    const sim::CaptureFile file = sim::parse_capture(Bytes(bytes.begin(), bytes.end() - 2));
    EXPECT_EQ(file.packets.size(), 1u);
    EXPECT_TRUE(file.cut_short);
}

TEST(CaptureFile, RefusesWhatIsNoCapture)
{
    const Bytes damaged_length = [] {
        Bytes b = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1});
        // The block is complete, so this must be refused as damage and not reported as a file cut
        // short.
        b[b.size() - 1] ^= 0x01; // the trailing length no longer agrees
        return b;
    }();
    // The packet names interface 0 in a section that describes none, so its link type and time
    // unit are unknown.
    const Bytes undescribed = section(false) + enhanced(false, 0, 1, {1});
    for (const Bytes &bytes : {Bytes{}, Bytes{'t', 'e', 'x', 't', '\n'}, damaged_length, undescribed})
        EXPECT_THROW(sim::parse_capture(bytes), sim::CaptureError);
}

// A damaged file's time stamps and results may hold any value: the reader
// keeps within the range of its numbers (UBSan fails the asan preset when it
// does not) and still reads the records.
struct ExtremeCase {
    const char *name;
    Bytes bytes;
    std::int64_t first_us, second_us; // the recording's times, since the first record
};

constexpr std::uint64_t top = 0x7FFFFFFFFFFFFFFF, bottom = 0x8000000000000001;
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

Bytes usbpcap_in(std::uint64_t irp, bool completion)
{
    Writer w{false, {}};
    w.u16(27);
    w.field(irp, 8);
    w.u32(0);
    w.u16(9);
    w.u8(completion ? 1 : 0);
    w.u16(1);
    w.u16(2);
    w.u8(0x81);
    w.u8(3);
    w.u32(completion ? 1 : 0);
    if (completion)
        w.u8(0x5A);
    return w.bytes;
}

Bytes usbmon_in(std::uint64_t urb, char type)
{
    Writer w{false, {}};
    w.field(urb, 8);
    w.u8(static_cast<std::uint8_t>(type));
    w.u8(3);    // bulk
    w.u8(0x81); // endpoint
    w.u8(2);    // address
    w.u16(1);   // bus
    w.u8(0x2D);
    w.u8(type == 'C' ? 0 : '<');
    w.field(0, 8);
    w.u32(0);
    w.u32(0); // status
    w.u32(type == 'C' ? 1 : 0);
    w.u32(type == 'C' ? 1 : 0);
    w.raw(Bytes(24, 0));
    if (type == 'C')
        w.u8(0x5A);
    return w.bytes;
}

Bytes libusb_call(std::uint8_t kind, std::int32_t result)
{
    Writer w{false, {}};
    w.u8(kind);
    w.u8(0);
    w.u16(0);
    w.u32(1);
    w.field(0, 8);
    w.u32(static_cast<std::uint32_t>(result));
    w.u32(0x81);
    w.u32(64);
    w.u32(100);
    w.field(0, 8);
    return w.bytes;
}

Bytes offset_interface(std::uint16_t link, const std::string &name, std::int64_t offset_s)
{
    Bytes b = interface(false, link, name);
    Writer w{false, {}};
    w.u16(14);
    w.u16(8);
    w.field(static_cast<std::uint64_t>(offset_s), 8);
    // Before the end of options, and the block's two lengths 12 bytes longer.
    b.insert(b.end() - 8, w.bytes.begin(), w.bytes.end());
    const auto length = static_cast<std::uint32_t>(b.size());
    for (std::size_t at : {std::size_t{4}, b.size() - 4})
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return b;
}

class Extremes : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(Extremes, TimesSaturateAndTheRecordsStay)
{
    const ExtremeCase &c = GetParam();
    const sim::Recording recording = sim::read_recording(sim::parse_capture(c.bytes));
    ASSERT_FALSE(recording.usb.empty());
    EXPECT_EQ(recording.usb.front().time_us, c.first_us);
    EXPECT_EQ(recording.usb.back().time_us, c.second_us);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Extremes,
    ::testing::Values(
        ExtremeCase{"UsbpcapStampsAcrossTheRange",
                    section(false) + interface(false, 249, "usb") + enhanced(false, 0, top, usbpcap_in(1, false)) +
                        enhanced(false, 0, top, usbpcap_in(1, true)) +
                        enhanced(false, 0, bottom, usbpcap_in(2, false)) +
                        enhanced(false, 0, bottom, usbpcap_in(2, true)),
                    0, least},
        ExtremeCase{"UsbmonStampsAcrossTheRange",
                    section(false) + interface(false, 220, "usbmon1") + enhanced(false, 0, bottom, usbmon_in(7, 'S')) +
                        enhanced(false, 0, bottom, usbmon_in(7, 'C')) + enhanced(false, 0, top, usbmon_in(8, 'S')) +
                        enhanced(false, 0, top, usbmon_in(8, 'C')),
                    0, most},
        ExtremeCase{"KivioStampsAcrossTheRange",
                    section(false) + interface(false, 147, "libusb") + enhanced(false, 0, top, libusb_call(12, 1)) +
                        enhanced(false, 0, bottom, libusb_call(13, 1)),
                    0, least},
        ExtremeCase{"AnOffsetPastTheRange",
                    section(false) + offset_interface(249, "usb", std::int64_t{1} << 62) +
                        enhanced(false, 0, 1, usbpcap_in(1, false)) + enhanced(false, 0, 2, usbpcap_in(1, true)),
                    0, 0},
        ExtremeCase{"ANegativeOffsetPastTheRange",
                    section(false) + offset_interface(249, "usb", -(std::int64_t{1} << 62)) +
                        enhanced(false, 0, 1, usbpcap_in(1, false)) + enhanced(false, 0, 2, usbpcap_in(1, true)),
                    0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Pcapng, AnOffsetPastTheRangeSaturates)
{
    for (const std::int64_t offset : {std::int64_t{1} << 62, -(std::int64_t{1} << 62)}) {
        const sim::CaptureFile file =
            sim::parse_capture(section(false) + offset_interface(249, "usb", offset) + enhanced(false, 0, 5, {1}));
        ASSERT_EQ(file.packets.size(), 1u);
        EXPECT_EQ(file.packets[0].time_us, offset > 0 ? most : least);
    }
    const sim::CaptureFile file =
        sim::parse_capture(section(false) + offset_interface(249, "usb", -3) + enhanced(false, 0, 5, {1}));
    EXPECT_EQ(file.packets[0].time_us, 5 - 3'000'000);
}

// A record cut short inside its own fields, in a whole block: after the
// first record it is damage at that block, the records before it stand;
// as the first, the capture is refused.
TEST(KivioCapture, ARecordCutShortInItsFieldsIsDamage)
{
    const Bytes head = section(false) + interface(false, 147, "libusb");
    const Bytes first = enhanced(false, 0, 1, libusb_call(12, 0));
    const Bytes cut = enhanced(false, 0, 2, Bytes{12, 0, 0, 0});
    const sim::Recording recording =
        sim::read_recording(sim::parse_capture(head + first + cut + enhanced(false, 0, 3, libusb_call(12, 0))));
    EXPECT_EQ(recording.usb.size(), 1u);
    EXPECT_EQ(recording.records, 1u);
    ASSERT_TRUE(recording.damage);
    EXPECT_EQ(recording.damage->at, head.size() + first.size());
    EXPECT_EQ(recording.damage->describe(recording.records),
              "capture damaged at byte " + std::to_string(head.size() + first.size()) +
                  " (libusb record 2 is cut short); the 1 records before it replayed as recorded");
    EXPECT_THROW(sim::read_recording(sim::parse_capture(head + cut + first)), sim::CaptureError);
}

// A libusb result of the smallest int: no errno, a failure all the same.
TEST(KivioCapture, TheSmallestResultIsAFailure)
{
    const sim::Recording recording = sim::read_recording(
        sim::parse_capture(section(false) + interface(false, 147, "libusb") +
                           enhanced(false, 0, 1, libusb_call(12, std::numeric_limits<std::int32_t>::min()))));
    ASSERT_EQ(recording.usb.size(), 1u);
    EXPECT_EQ(recording.usb[0].result.kind, sim::UsbResult::Kind::Failed);
    EXPECT_GT(recording.usb[0].result.error, 0);
}

// ------------------------------------------------------- one at a time

// Hands its bytes out in pieces of 1 to 97 bytes, as a pipe might: a block
// reaches the reader in several reads.
class Trickle : public sim::CaptureSource {
public:
    explicit Trickle(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        step_ = step_ * 1103515245u + 12345u;
        const std::size_t n = std::min({count, bytes_.size() - at_, std::size_t{1 + step_ % 97}});
        if (n > 0)
            std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
    std::uint32_t step_ = 1;
};

struct Drained {
    std::vector<sim::CapturePacket> packets;
    std::vector<sim::CaptureInterface> interfaces;
    std::vector<sim::CaptureStatistics> statistics;
    bool cut_short = false;
    std::optional<sim::CaptureDamage> damage;
    std::size_t size = 0;
    sim::CaptureFile::Form form{};
};

// Every packet of a reader, checked as it is handed out: numbered in turn, on
// an interface already declared, counted, after the last whole block read.
Drained drain(sim::CaptureReader &reader)
{
    Drained d;
    while (std::optional<sim::CapturePacket> packet = reader.next()) {
        EXPECT_EQ(packet->number, d.packets.size() + 1);
        EXPECT_EQ(reader.packets(), packet->number);
        EXPECT_LT(packet->interface, reader.interfaces().size());
        EXPECT_LT(packet->offset, reader.size());
        d.packets.push_back(std::move(*packet));
    }
    EXPECT_FALSE(reader.next()) << "a reader goes on past its end";
    d.interfaces = reader.interfaces();
    d.statistics = reader.statistics();
    d.cut_short = reader.cut_short();
    d.damage = reader.damage();
    d.size = reader.size();
    d.form = reader.form();
    return d;
}

void expect_same(const sim::CaptureFile &file, const Drained &d)
{
    EXPECT_EQ(d.form, file.form);
    ASSERT_EQ(d.interfaces.size(), file.interfaces.size());
    for (std::size_t i = 0; i < file.interfaces.size(); ++i) {
        EXPECT_EQ(d.interfaces[i].link_type, file.interfaces[i].link_type) << i;
        EXPECT_EQ(d.interfaces[i].name, file.interfaces[i].name) << i;
    }
    ASSERT_EQ(d.packets.size(), file.packets.size());
    for (std::size_t i = 0; i < file.packets.size(); ++i) {
        const sim::CapturePacket &a = d.packets[i], &b = file.packets[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.interface, b.interface) << a.number;
        EXPECT_EQ(a.time_us, b.time_us) << a.number;
        EXPECT_EQ(a.data, b.data) << a.number;
        EXPECT_EQ(a.original_length, b.original_length) << a.number;
        EXPECT_EQ(a.offset, b.offset) << a.number;
    }
    ASSERT_EQ(d.statistics.size(), file.statistics.size());
    for (std::size_t i = 0; i < file.statistics.size(); ++i) {
        const sim::CaptureStatistics &a = d.statistics[i], &b = file.statistics[i];
        EXPECT_EQ(a.interface, b.interface) << i;
        EXPECT_EQ(a.start_us, b.start_us) << i;
        EXPECT_EQ(a.end_us, b.end_us) << i;
        EXPECT_EQ(a.received, b.received) << i;
        EXPECT_EQ(a.dropped, b.dropped) << i;
    }
    EXPECT_EQ(d.cut_short, file.cut_short);
    ASSERT_EQ(d.damage.has_value(), file.damage.has_value());
    if (file.damage) {
        EXPECT_EQ(d.damage->at, file.damage->at);
        EXPECT_EQ(d.damage->reason, file.damage->reason);
    }
    EXPECT_EQ(d.size, file.size);
}

struct ReaderCase {
    const char *name;
    Bytes (*bytes)();
    std::size_t packets; // as the file holds them
    bool damaged, cut_short;
};

Bytes committed(const char *name)
{
    return sim::read_file_bytes((std::filesystem::path(KIVIO_CAPTURES) / name).string());
}

Bytes two_sections()
{
    return section(false) + interface(false, 249, "usb") + interface(false, 147, "libusb", 9) +
           enhanced(false, 1, 1'500'000'000, {0xAA}) + statistics(false, 1, 1, 1'000'000'000) + section(true) +
           interface(true, 220, "usbmon1", 0x80 | 10) + enhanced(true, 0, 3 * 1024 + 512, {9}) +
           statistics(true, 0, 1, 2048);
}

Bytes damaged_after_two()
{
    Bytes b = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1}) +
              enhanced(false, 0, 2, {2, 3}) + enhanced(false, 0, 3, {4});
    b[b.size() - 1] ^= 0x01; // the third packet's two lengths disagree
    return b;
}

const ReaderCase reader_cases[] = {
    {"P2io", [] { return committed("p2io.pcapng"); }, 0, false, false},
    {"Dragon", [] { return committed("dragon.pcapng"); }, 0, false, false},
    {"Chimera", [] { return committed("chimera.pcapng"); }, 0, false, false},
    {"PcapLittleMicro",
     [] {
         return pcap(false, false, {{1, {1, 2}}, {2, {}}, {3, {3}}});
     },
     3, false, false},
    {"PcapBigMicro",
     [] {
         return pcap(true, false, {{1, {1, 2}}, {2, {}}, {3, {3}}});
     },
     3, false, false},
    {"PcapLittleNano",
     [] {
         return pcap(false, true, {{999'999'999, {1}}, {1000, {2}}});
     },
     2, false, false},
    {"PcapBigNano",
     [] {
         return pcap(true, true, {{999'999'999, {1}}, {1000, {2}}});
     },
     2, false, false},
    {"PcapngTwoSections", two_sections, 2, false, false},
    {"PcapngDamaged", damaged_after_two, 2, true, false},
    {"PcapngCutShort",
     [] {
         const Bytes b = two_sections();
         // Inside the second section's packet, before its statistics.
         const std::size_t cut = statistics(true, 0, 1, 2048).size() + 10;
         return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(cut));
     },
     1, true, true},
    {"PcapCutShort",
     [] {
         const Bytes b = pcap(true, true, {{1, {1, 2, 3}}, {2, {4, 5, 6}}});
         return Bytes(b.begin(), b.end() - 1);
     },
     1, true, true},
};

class Reader : public ::testing::TestWithParam<ReaderCase> {};

// The reader, fed in small pieces, hands out what parse_capture collects.
TEST_P(Reader, HandsOutWhatTheWholeFileHolds)
{
    const ReaderCase &c = GetParam();
    const Bytes bytes = c.bytes();
    const sim::CaptureFile file = sim::parse_capture(bytes);
    sim::CaptureReader reader(std::make_unique<Trickle>(bytes));
    EXPECT_EQ(reader.packets(), 0u);
    const Drained d = drain(reader);
    expect_same(file, d);
    if (c.packets != 0) {
        EXPECT_EQ(d.packets.size(), c.packets);
    } else {
        EXPECT_GT(d.packets.size(), 100u);
    }
    EXPECT_EQ(d.damage.has_value(), c.damaged);
    EXPECT_EQ(d.cut_short, c.cut_short);
    if (!c.damaged) {
        EXPECT_EQ(d.size, bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, Reader, ::testing::ValuesIn(reader_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Reader, ReadsAFileAsParseCaptureDoes)
{
    const std::string path = (std::filesystem::path(KIVIO_CAPTURES) / "dragon.pcapng").string();
    sim::CaptureReader reader(sim::file_source(path));
    expect_same(sim::read_capture(path), drain(reader));
    try {
        sim::file_source(path + ".missing");
        ADD_FAILURE() << "a missing file opened";
    } catch (const sim::CaptureError &error) {
        EXPECT_EQ(std::string(error.what()), "cannot open " + path + ".missing");
    }
}

// What is no capture is refused as parse_capture refuses it, with the same
// words: at its first four bytes when the reader is made, at a damaged block
// before the first packet when next() reaches it.
TEST(Reader, RefusesWhatIsNoCaptureAsParseCaptureDoes)
{
    struct Refusal {
        Bytes bytes;
        bool at_first_bytes;
    };
    Bytes damaged_length = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1});
    damaged_length.back() ^= 0x01;
    const Bytes pcap_header = pcap(false, false, {});
    const Refusal refusals[] = {
        {{}, true},
        {{'t', 'e', 'x', 't', '\n'}, true},
        {{0xD4, 0xC3, 0xB2}, true},
        {damaged_length, false},
        {section(false) + enhanced(false, 0, 1, {1}), false},
        {Bytes(pcap_header.begin(), pcap_header.end() - 1), false},
        {pcap_header + Bytes{1, 2, 3}, false},
        {Bytes{0x01, 0x00, 0x00, 0x00, 12, 0, 0, 0, 12, 0, 0, 0}, true},
    };
    for (const Refusal &refusal : refusals) {
        std::string expected;
        try {
            sim::parse_capture(refusal.bytes);
        } catch (const sim::CaptureError &error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty()) << refusal.bytes.size();
        std::string seen;
        bool made = false;
        try {
            sim::CaptureReader reader(std::make_unique<Trickle>(refusal.bytes));
            made = true;
            while (reader.next()) {
            }
        } catch (const sim::CaptureError &error) {
            seen = error.what();
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(made, !refusal.at_first_bytes) << expected;
    }
}

// A long capture made as it is read: a section, an interface, then packets
// of 32 to 95 bytes numbered in their bytes, and now and then one of 200 kB.
// It is let out one packet at a time: asked for more than the packets let
// out, it throws, so a reader that reads ahead of the packet it hands out
// (and would wait on a live capture's next write) fails. Its blocks are made
// in room it takes once, so that the heap it holds is counted before.
class LongCapture : public sim::CaptureSource {
public:
    static constexpr std::size_t large_every = 10'000;
    static constexpr std::size_t large = 200 * 1024;

    explicit LongCapture(std::size_t packets) : packets_(packets), pending_(28 + large + 4 + 4)
    {
        const Bytes head = section(false) + interface(false, 249, "usb");
        std::memcpy(pending_.data(), head.data(), head.size());
        end_ = head.size();
    }
    // Packets up to the number-th may be read.
    void let_out(std::size_t number) { let_out_ = number; }
    std::size_t given() const { return given_; }
    static std::size_t length_of(std::size_t number) { return number % large_every == 0 ? large : 32 + number % 64; }
    static std::uint8_t byte_of(std::size_t number, std::size_t i) { return static_cast<std::uint8_t>(number * 7 + i); }

    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        std::size_t n = 0;
        while (n < count) {
            if (at_ == end_) {
                if (made_ == packets_ || made_ == let_out_)
                    break;
                make(++made_);
            }
            const std::size_t piece = std::min(count - n, end_ - at_);
            std::memcpy(into + n, pending_.data() + at_, piece);
            at_ += piece;
            n += piece;
        }
        if (n == 0 && made_ < packets_)
            throw std::logic_error("asked for packet " + std::to_string(made_ + 1) + " before it was let out");
        given_ += n;
        return n;
    }

private:
    // An enhanced packet block on interface 0, its time stamp its number.
    void make(std::size_t number)
    {
        const std::size_t length = length_of(number);
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        const auto total = static_cast<std::uint32_t>(28 + padded + 4);
        std::uint8_t *b = pending_.data();
        auto put = [&](std::size_t at, std::uint32_t value) {
            for (int i = 0; i < 4; ++i)
                b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        };
        put(0, 6);
        put(4, total);
        put(8, 0);
        put(12, 0);
        put(16, static_cast<std::uint32_t>(number));
        put(20, static_cast<std::uint32_t>(length));
        put(24, static_cast<std::uint32_t>(length));
        for (std::size_t i = 0; i < padded; ++i)
            b[28 + i] = i < length ? byte_of(number, i) : 0;
        put(28 + padded, total);
        at_ = 0;
        end_ = total;
    }

    std::size_t packets_;
    std::size_t let_out_ = 0;
    std::size_t made_ = 0;
    Bytes pending_;
    std::size_t at_ = 0, end_ = 0;
    std::size_t given_ = 0;
};

// 200,000 packets, about 20 MB, read while the test keeps none of them: the
// reader never asks for a packet's bytes before it hands out the one before,
// and (counted at operator new) holds at its most the largest block and one
// read more, not the packets read before.
TEST(Reader, HoldsOneBlockOfALongCapture)
{
    constexpr std::size_t packets = 200'000;
    auto source = std::make_unique<LongCapture>(packets);
    LongCapture &capture = *source;
    sim::CaptureReader reader(std::move(source));
#ifndef _WIN32
    const std::size_t before = heap_count::held();
    heap_count::start_peak();
#endif
    for (std::size_t number = 1; number <= packets; ++number) {
        capture.let_out(number);
        const std::optional<sim::CapturePacket> packet = reader.next();
        ASSERT_TRUE(packet) << number;
        ASSERT_EQ(packet->number, number);
        ASSERT_EQ(packet->time_us, static_cast<std::int64_t>(number));
        ASSERT_EQ(packet->data.size(), LongCapture::length_of(number));
        ASSERT_EQ(packet->data.front(), LongCapture::byte_of(number, 0));
        ASSERT_EQ(packet->data.back(), LongCapture::byte_of(number, packet->data.size() - 1));
    }
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.damage());
    EXPECT_EQ(reader.size(), capture.given());
    EXPECT_GT(capture.given(), std::size_t{20'000'000});
#ifndef _WIN32
    // The largest block, one 64 kB read, the packet handed out: well under 1 MB.
    EXPECT_LT(heap_count::peak() - before, std::size_t{1024 * 1024});
    EXPECT_LT(heap_count::held() - before, std::size_t{1024 * 1024});
#endif
}

#ifndef _WIN32
// A capture running into a FIFO: the reader hands out each packet as soon as
// its block is written, while the writer has yet to write the next, and keeps
// the opening it was given after the caller's is gone.
TEST(Reader, HandsOutAFifosPacketsAsTheyAreWritten)
{
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("kivio-reader-" + std::to_string(::getpid()) + ".fifo")).string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes head = section(false) + interface(false, 249, "usb");
    std::mutex lock;
    std::condition_variable changed;
    std::size_t handed_out = 0;
    std::thread writer([&] {
        const int file = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(file, 0);
        auto write_all = [&](const Bytes &bytes) {
            ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        };
        write_all(head);
        for (std::uint8_t number = 1; number <= 3; ++number) {
            write_all(enhanced(false, 0, number, {number}));
            // The next block only once this one is handed out.
            std::unique_lock<std::mutex> held(lock);
            if (!changed.wait_for(held, std::chrono::seconds(10), [&] { return handed_out == number; }))
                break;
        }
        ::close(file);
    });
    std::atomic<bool> stop{false};
    std::vector<std::string> said;
    std::unique_ptr<sim::CaptureReader> reader;
    {
        auto opening = std::make_unique<sim::CaptureOpening>();
        opening->stop = &stop;
        opening->say = [&](const std::string &line) { said.push_back(line); };
        reader = sim::open_capture_reader(fifo, *opening);
    }
    EXPECT_EQ(said, std::vector<std::string>{"waiting up to 5 s for a writer to " + fifo});
    for (std::uint8_t number = 1; number <= 3; ++number) {
        const std::optional<sim::CapturePacket> packet = reader->next();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->data, Bytes{number});
        std::lock_guard<std::mutex> held(lock);
        handed_out = number;
        changed.notify_all();
    }
    EXPECT_FALSE(reader->next());
    EXPECT_FALSE(reader->damage());
    EXPECT_EQ(reader->interfaces().size(), 1u);
    writer.join();
    ::unlink(fifo.c_str());
}

// The stop flag ends a reader waiting on a FIFO whose writer has gone quiet.
TEST(Reader, EndsOnStopWhileAFifoIsQuiet)
{
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("kivio-reader-stop-" + std::to_string(::getpid()) + ".fifo"))
            .string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    sim::CaptureOpening opening;
    opening.stop = &stop;
    const int writer = ::open(fifo.c_str(), O_RDWR); // a writer that stays and says nothing more
    ASSERT_GE(writer, 0);
    const Bytes head = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1});
    ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const std::unique_ptr<sim::CaptureReader> reader = sim::open_capture_reader(fifo, opening);
    ASSERT_TRUE(reader->next());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    try {
        (void)reader->next();
        ADD_FAILURE() << "a quiet FIFO ended";
    } catch (const sim::CaptureError &error) {
        EXPECT_EQ(std::string(error.what()), "interrupted");
    }
    stopper.join();
    ::close(writer);
    ::unlink(fifo.c_str());
}
#endif

} // namespace
