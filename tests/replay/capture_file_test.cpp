// The capture reader on files of both forms, built here block by block: the
// byte orders, the time-stamp resolutions, several sections and interfaces,
// and a file cut off inside a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture_file.h"
#include "recording.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Writes fields in one byte order.
struct Writer {
    bool big = false;
    Bytes bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { field(v, 2); }
    void u32(std::uint32_t v) { field(v, 4); }
    void raw(const Bytes &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    void pad() { bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0); }
    void field(std::uint64_t v, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (big ? size - 1 - i : i))));
    }
};

// A pcapng block: type, total length, body, total length.
Bytes block(bool big, std::uint32_t type, const Bytes &body)
{
    Writer w{big, {}};
    w.u32(type);
    w.u32(static_cast<std::uint32_t>(12 + body.size()));
    w.raw(body);
    w.u32(static_cast<std::uint32_t>(12 + body.size()));
    return w.bytes;
}

Bytes section(bool big)
{
    Writer w{big, {}};
    w.u32(0x1A2B3C4D);
    w.u16(1);
    w.u16(0);
    w.field(~std::uint64_t{0}, 8);
    return block(big, 0x0A0D0D0A, w.bytes);
}

Bytes interface(bool big, std::uint16_t link, const std::string &name, std::optional<std::uint8_t> resolution = {})
{
    Writer w{big, {}};
    w.u16(link);
    w.u16(0);
    w.u32(65535);
    w.u16(2);
    w.u16(static_cast<std::uint16_t>(name.size()));
    w.raw(Bytes(name.begin(), name.end()));
    w.pad();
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

Bytes enhanced(bool big, std::uint32_t interface, std::uint64_t stamp, const Bytes &data)
{
    Writer w{big, {}};
    w.u32(interface);
    w.u32(static_cast<std::uint32_t>(stamp >> 32));
    w.u32(static_cast<std::uint32_t>(stamp));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.raw(data);
    w.pad();
    return block(big, 6, w.bytes);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes pcap(bool big, bool nano, const std::vector<std::pair<std::uint32_t, Bytes>> &packets)
{
    Writer w{big, {}};
    w.u32(nano ? 0xA1B23C4D : 0xA1B2C3D4);
    w.u16(2);
    w.u16(4);
    w.u32(0);
    w.u32(0);
    w.u32(65535);
    w.u32(220);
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
    EXPECT_EQ(file.packets[2].interface, 2u);
    EXPECT_EQ(file.packets[2].time_us, 3'500'000); // 1/1024 s
    EXPECT_EQ(file.packets[2].data, (Bytes{9}));
}

// A host that exits in the middle of a write leaves part of a block: the
// records before it are all there.
TEST(Pcapng, EndsAtTheLastWholeBlock)
{
    const Bytes whole = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1, 2, 3, 4, 5});
    const Bytes next = enhanced(false, 0, 2, {6, 7, 8});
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
    const sim::CaptureFile file = sim::parse_capture(Bytes(bytes.begin(), bytes.end() - 2));
    EXPECT_EQ(file.packets.size(), 1u);
    EXPECT_TRUE(file.cut_short);
}

TEST(CaptureFile, RefusesWhatIsNoCapture)
{
    const Bytes damaged_length = [] {
        Bytes b = section(false) + interface(false, 249, "usb") + enhanced(false, 0, 1, {1});
        b[b.size() - 1] ^= 0x01; // the trailing length no longer agrees
        return b;
    }();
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

} // namespace
