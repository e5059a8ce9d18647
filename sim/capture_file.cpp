#include "capture_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a capture as they come, by their offset in the file: the
// reader asks for a block's bytes, takes what it keeps out of them and lets
// them go, so a capture of any size is read in the memory of its largest
// block.
class Window {
public:
    explicit Window(CaptureSource &source) : source_(source) {}

    // Whether the bytes [at, at + n) are there, reading on as needed; false
    // when the capture ends first.
    bool has(std::size_t at, std::size_t n)
    {
        while (end() < at + n && !ended_) {
            if (first_ > 0 && first_ * 2 >= buffer_.size()) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(first_));
                base_ += first_;
                first_ = 0;
            }
            const std::size_t was = buffer_.size();
            const std::size_t chunk = std::max<std::size_t>(64 * 1024, at + n - end());
            buffer_.resize(was + chunk);
            const std::size_t got = source_.read(buffer_.data() + was, chunk);
            buffer_.resize(was + got);
            if (got == 0)
                ended_ = true;
        }
        return end() >= at + n;
    }
    // The end of what has been read so far.
    std::size_t end() const { return base_ + buffer_.size(); }
    // A byte already asked for with has().
    std::uint8_t operator[](std::size_t at) const { return buffer_[at - base_ + 0]; }
    const std::uint8_t *data(std::size_t at) const { return buffer_.data() + (at - base_); }
    // Bytes before at are not needed again.
    void forget_before(std::size_t at)
    {
        if (at > base_ + first_)
            first_ = std::min(at - base_, buffer_.size());
    }

private:
    CaptureSource &source_;
    Bytes buffer_;
    std::size_t base_ = 0;  // the offset of buffer_[0]
    std::size_t first_ = 0; // buffer_[0, first_) is forgotten
    bool ended_ = false;
};

// Reads fixed-width fields in the byte order of the file.
struct Fields {
    const Window &bytes;
    bool big_endian = false;

    std::uint16_t u16(std::size_t at) const
    {
        const unsigned a = bytes[at], b = bytes[at + 1];
        return static_cast<std::uint16_t>(big_endian ? a << 8 | b : b << 8 | a);
    }
    std::uint32_t u32(std::size_t at) const
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = bytes[at + static_cast<std::size_t>(i)];
            value |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
        }
        return value;
    }
    std::uint64_t u64(std::size_t at) const
    {
        const std::uint64_t first = u32(at), second = u32(at + 4);
        return big_endian ? first << 32 | second : second << 32 | first;
    }
};

// A block longer than this is damage, not a record: no capture of a board
// holds one, and the reader never holds more than one block.
constexpr std::size_t largest_block = 16 * 1024 * 1024;

Bytes copy_of(const Window &bytes, std::size_t at, std::size_t n) { return Bytes(bytes.data(at), bytes.data(at) + n); }

// Damage after the first packet ends the packets there; before it, the
// bytes are no capture the replay can take.
void damaged(CaptureFile &file, std::size_t at, const std::string &reason)
{
    if (file.packets.empty())
        throw CaptureError(reason + " at byte " + std::to_string(at));
    file.damage = CaptureDamage{at, reason};
}

// ------------------------------------------------------------------ pcap
//
// Global header, 24 bytes:     Record header, 16 bytes, then the data:
//   0  magic                     0  seconds
//   4  version 2.4               4  microseconds (nanoseconds: magic A1B23C4D)
//   8  time zone, accuracy      8  captured length
//  16  snapshot length          12  original length
//  20  link type (low 16 bits)
constexpr std::uint32_t pcap_micro = 0xA1B2C3D4;
constexpr std::uint32_t pcap_nano = 0xA1B23C4D;

CaptureFile parse_pcap(Window &bytes, bool big_endian, bool nano)
{
    CaptureFile file;
    file.form = CaptureFile::Form::Pcap;
    if (!bytes.has(0, 24))
        throw CaptureError("pcap header cut short");
    const Fields f{bytes, big_endian};
    file.interfaces.push_back({static_cast<std::uint16_t>(f.u32(20) & 0xFFFF), {}});
    std::size_t at = 24;
    while (bytes.has(at, 1)) {
        if (!bytes.has(at, 16)) {
            file.cut_short = true;
            damaged(file, at, "the file ends inside a record header");
            break;
        }
        const std::uint32_t captured = f.u32(at + 8);
        if (captured > largest_block) {
            damaged(file, at, "a record of " + std::to_string(captured) + " bytes");
            break;
        }
        if (!bytes.has(at + 16, captured)) {
            file.cut_short = true;
            damaged(file, at, "the file ends inside a record");
            break;
        }
        CapturePacket packet;
        packet.number = file.packets.size() + 1;
        const std::int64_t seconds = f.u32(at);
        const std::int64_t fraction = f.u32(at + 4);
        packet.time_us = seconds * 1000000 + (nano ? fraction / 1000 : fraction);
        packet.original_length = f.u32(at + 12);
        packet.data = copy_of(bytes, at + 16, captured);
        packet.offset = at;
        file.packets.push_back(std::move(packet));
        at += 16 + captured;
        bytes.forget_before(at);
    }
    file.size = at;
    return file;
}

// ---------------------------------------------------------------- pcapng
//
// Every block:  0 type  4 total length  8 body ...  total length again at the end.
// Section header (0A0D0D0A): 8 byte-order magic 1A2B3C4D, 12 version,
//   16 section length, 24 options.
// Interface description (1): 8 link type, 10 reserved, 12 snapshot length,
//   16 options (2 if_name, 9 if_tsresol, 14 if_tsoffset).
// Enhanced packet (6): 8 interface, 12 time stamp high, 16 low,
//   20 captured length, 24 original length, 28 data (padded to 4), options.
// Simple packet (3): 8 original length, 12 data; interface 0, no time stamp.
// Packet (2, obsolete): 8 interface (16 bits), 10 drops, 12 time stamp
//   high, 16 low, 20 captured length, 24 original length, 28 data.
constexpr std::uint32_t block_section = 0x0A0D0D0A;
constexpr std::uint32_t block_interface = 0x00000001;
constexpr std::uint32_t block_statistics = 0x00000005;
constexpr std::uint32_t block_packet = 0x00000002;
constexpr std::uint32_t block_simple = 0x00000003;
constexpr std::uint32_t block_enhanced = 0x00000006;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;

struct Clock {
    std::uint8_t resolution = 6; // if_tsresol: bit 7 clear, 10^-n; set, 2^-n
    std::int64_t offset_s = 0;
    std::uint32_t snapshot = 0;

    std::int64_t micros(std::uint64_t stamp) const
    {
        const unsigned n = resolution & 0x7F;
        std::int64_t us = 0;
        if (resolution & 0x80) {
            const std::uint64_t whole = n >= 64 ? 0 : stamp >> n;
            const std::uint64_t part = n >= 64 ? stamp : stamp & ((std::uint64_t{1} << n) - 1);
            us = static_cast<std::int64_t>(
                whole * 1000000 +
                static_cast<std::uint64_t>(std::ldexp(static_cast<double>(part) * 1e6, -static_cast<int>(n))));
        } else if (n >= 6) {
            std::uint64_t divisor = 1;
            for (unsigned i = 6; i < n && divisor < UINT64_MAX / 10; ++i)
                divisor *= 10;
            us = static_cast<std::int64_t>(stamp / divisor);
        } else {
            std::uint64_t factor = 1;
            for (unsigned i = n; i < 6; ++i)
                factor *= 10;
            us = static_cast<std::int64_t>(stamp * factor);
        }
        // A damaged if_tsoffset may hold any 64-bit value: the sum saturates.
        std::int64_t offset_us = 0, sum = 0;
        if (__builtin_mul_overflow(offset_s, std::int64_t{1000000}, &offset_us))
            return offset_s < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        if (__builtin_add_overflow(us, offset_us, &sum))
            return offset_us < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return sum;
    }
};

// Walks the options of a block body from `at` to `end`.
template <typename Each>
void for_each_option(const Fields &f, std::size_t at, std::size_t end, Each each)
{
    while (at + 4 <= end) {
        const std::uint16_t code = f.u16(at);
        const std::uint16_t length = f.u16(at + 2);
        if (code == 0 || at + 4 + length > end)
            return;
        each(code, at + 4, length);
        at += 4 + ((length + 3u) & ~3u);
    }
}

// Damage inside one block: where the block begins, and what is wrong.
struct BlockDamage {
    std::string reason;
};

CaptureFile parse_pcapng(Window &bytes)
{
    CaptureFile file;
    file.form = CaptureFile::Form::Pcapng;
    Fields f{bytes, false};
    std::vector<Clock> clocks;     // of the interfaces of this section
    std::size_t section_first = 0; // index of this section's first interface
    bool in_section = false;
    std::size_t at = 0;
    while (bytes.has(at, 1)) {
        bytes.forget_before(at);
        if (!bytes.has(at, 12)) {
            file.cut_short = true;
            damaged(file, at, "the file ends inside a block header");
            break;
        }
        try {
            const std::uint32_t type_le = Fields{bytes, false}.u32(at);
            if (type_le == block_section) {
                // The section's byte order is that of its magic.
                const std::uint32_t magic = Fields{bytes, false}.u32(at + 8);
                if (magic == byte_order_magic)
                    f.big_endian = false;
                else if (Fields{bytes, true}.u32(at + 8) == byte_order_magic)
                    f.big_endian = true;
                else
                    throw BlockDamage{"a section header with an unknown byte order"};
                clocks.clear();
                section_first = file.interfaces.size();
                in_section = true;
            } else if (!in_section) {
                throw CaptureError("pcapng file does not begin with a section header");
            }
            const std::uint32_t type = f.u32(at);
            const std::uint32_t length = f.u32(at + 4);
            if (length < 12 || length % 4 != 0)
                throw BlockDamage{"a block of length " + std::to_string(length)};
            if (length > largest_block)
                throw BlockDamage{"a block of length " + std::to_string(length) + ", longer than any capture's"};
            if (!bytes.has(at, length)) {
                file.cut_short = true;
                throw BlockDamage{"the file ends inside a block of length " + std::to_string(length)};
            }
            if (f.u32(at + length - 4) != length)
                throw BlockDamage{"a block whose two lengths disagree"};
            const std::size_t body = at + 8;
            const std::size_t end = at + length - 4;
            auto need = [&](std::size_t bytes_needed) {
                if (end - body < bytes_needed)
                    throw BlockDamage{"a block too short for its type"};
            };

            auto add_packet = [&](std::size_t interface, std::uint64_t stamp, std::size_t data_at,
                                  std::uint32_t captured, std::uint32_t original) {
                if (interface >= clocks.size())
                    throw BlockDamage{"a packet on an undescribed interface"};
                if (captured > end - data_at)
                    throw BlockDamage{"a packet longer than its block"};
                CapturePacket packet;
                packet.number = file.packets.size() + 1;
                packet.interface = section_first + interface;
                packet.time_us = clocks[interface].micros(stamp);
                packet.original_length = original;
                packet.data = copy_of(bytes, data_at, captured);
                packet.offset = at;
                file.packets.push_back(std::move(packet));
            };

            switch (type) {
            case block_section:
                need(16);
                break;
            case block_interface: {
                need(8);
                CaptureInterface interface;
                interface.link_type = f.u16(body);
                Clock clock;
                clock.snapshot = f.u32(body + 4);
                for_each_option(f, body + 8, end, [&](std::uint16_t code, std::size_t value, std::uint16_t size) {
                    if (code == 2)
                        interface.name.assign(bytes.data(value), bytes.data(value) + size);
                    else if (code == 9 && size >= 1)
                        clock.resolution = bytes[value];
                    else if (code == 14 && size >= 8)
                        clock.offset_s = static_cast<std::int64_t>(f.u64(value));
                });
                while (!interface.name.empty() && interface.name.back() == '\0')
                    interface.name.pop_back();
                file.interfaces.push_back(std::move(interface));
                clocks.push_back(clock);
                break;
            }
            case block_enhanced: {
                need(20);
                const std::uint64_t stamp = std::uint64_t{f.u32(body + 4)} << 32 | f.u32(body + 8);
                add_packet(f.u32(body), stamp, body + 20, f.u32(body + 12), f.u32(body + 16));
                break;
            }
            case block_packet: {
                need(20);
                const std::uint64_t stamp = std::uint64_t{f.u32(body + 4)} << 32 | f.u32(body + 8);
                add_packet(f.u16(body), stamp, body + 20, f.u32(body + 12), f.u32(body + 16));
                break;
            }
            case block_simple: {
                need(4);
                const std::uint32_t original = f.u32(body);
                std::uint32_t captured = static_cast<std::uint32_t>(end - body - 4);
                if (original < captured)
                    captured = original;
                if (!clocks.empty() && clocks[0].snapshot != 0 && clocks[0].snapshot < captured)
                    captured = clocks[0].snapshot;
                add_packet(0, 0, body + 4, captured, original);
                break;
            }
            case block_statistics: {
                need(12);
                const std::size_t interface = f.u32(body);
                if (interface >= clocks.size())
                    throw BlockDamage{"statistics of an undescribed interface"};
                CaptureStatistics counts;
                counts.interface = section_first + interface;
                // The times as a packet block has them: the high half first.
                const auto time_of = [&](std::size_t value) {
                    return clocks[interface].micros(std::uint64_t{f.u32(value)} << 32 | f.u32(value + 4));
                };
                for_each_option(f, body + 12, end, [&](std::uint16_t code, std::size_t value, std::uint16_t size) {
                    if (size != 8)
                        return;
                    if (code == 2)
                        counts.start_us = time_of(value);
                    else if (code == 3)
                        counts.end_us = time_of(value);
                    else if (code == 4)
                        counts.received = f.u64(value);
                    else if (code == 5)
                        counts.dropped = f.u64(value);
                });
                file.statistics.push_back(counts);
                break;
            }
            default:
                break; // name resolution, custom blocks: nothing the replay needs
            }
            at += length;
        } catch (const BlockDamage &damage) {
            damaged(file, at, "pcapng: " + damage.reason);
            break;
        }
    }
    file.size = at;
    return file;
}

} // namespace

namespace {
CaptureFile parse(CaptureSource &source)
{
    Window bytes(source);
    if (!bytes.has(0, 4))
        throw CaptureError("not a capture file: too short");
    const std::uint32_t little = Fields{bytes, false}.u32(0);
    const std::uint32_t big = Fields{bytes, true}.u32(0);
    // Known from the first four bytes: anything else is refused before the
    // rest is read.
    if (little == block_section)
        return parse_pcapng(bytes);
    if (little == pcap_micro || little == pcap_nano)
        return parse_pcap(bytes, false, little == pcap_nano);
    if (big == pcap_micro || big == pcap_nano)
        return parse_pcap(bytes, true, big == pcap_nano);
    throw CaptureError("not a pcap or pcapng file");
}

class MemorySource : public CaptureSource {
public:
    explicit MemorySource(const std::vector<std::uint8_t> &bytes) : bytes_(bytes) {}
    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        const std::size_t n = std::min(count, bytes_.size() - at_);
        if (n > 0)
            std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    const std::vector<std::uint8_t> &bytes_;
    std::size_t at_ = 0;
};

class StreamSource : public CaptureSource {
public:
    explicit StreamSource(std::istream &in) : in_(in) {}
    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        in_.read(reinterpret_cast<char *>(into), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::istream &in_;
};
} // namespace

std::string CaptureDamage::describe(std::size_t records) const
{
    return "capture damaged at byte " + std::to_string(at) + " (" + reason + "); the " + std::to_string(records) +
           " records before it replayed as recorded";
}

CaptureFile parse_capture(CaptureSource &source) { return parse(source); }

CaptureFile parse_capture(const std::vector<std::uint8_t> &bytes)
{
    MemorySource source(bytes);
    return parse(source);
}

std::vector<std::uint8_t> read_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CaptureError("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CaptureFile read_capture(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CaptureError("cannot open " + path);
    StreamSource source(in);
    return parse(source);
}

} // namespace sim
