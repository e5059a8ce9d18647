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
// block and one read ahead.
class Window {
public:
    explicit Window(CaptureSource &source) : source_(source) {}

    // Whether the bytes [at, at + n) are there, reading on as needed; false
    // when the capture ends first.
    bool has(std::size_t at, std::size_t n)
    {
        while (end() < at + n && !ended_) {
            if (first_ > 0) {
                // Only the bytes not yet let go move: at most the block being read.
                std::memmove(buffer_.data(), buffer_.data() + first_, filled_ - first_);
                base_ += first_;
                filled_ -= first_;
                first_ = 0;
            }
            const std::size_t chunk = std::max<std::size_t>(64 * 1024, at + n - end());
            if (buffer_.size() < filled_ + chunk)
                buffer_.resize(filled_ + chunk);
            const std::size_t got = source_.read(buffer_.data() + filled_, chunk);
            filled_ += got;
            if (got == 0)
                ended_ = true;
        }
        return end() >= at + n;
    }
    // The end of what has been read so far.
    std::size_t end() const { return base_ + filled_; }
    // A byte already asked for with has().
    std::uint8_t operator[](std::size_t at) const { return buffer_[at - base_]; }
    const std::uint8_t *data(std::size_t at) const { return buffer_.data() + (at - base_); }
    // Bytes before at are not needed again.
    void forget_before(std::size_t at)
    {
        if (at > base_ + first_)
            first_ = std::min(at - base_, filled_);
    }

private:
    CaptureSource &source_;
    Bytes buffer_;           // [first_, filled_) held; the rest room to read into
    std::size_t base_ = 0;   // the offset of buffer_[0]
    std::size_t first_ = 0;  // buffer_[0, first_) is let go
    std::size_t filled_ = 0; // buffer_[0, filled_) has been read
    bool ended_ = false;
};

// Reads fixed-width fields in the byte order of the file.
struct Fields {
    const Window &bytes;
    bool big_endian = false;

    // The bytes 12 34 give 0x1234 in big-endian order and 0x3412 in little-endian order.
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
    // Both halves follow the byte order, so this suits only true 64-bit fields. Packet time stamps
    // are stored high word first in either order and are put together from two u32 reads instead.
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
        // Code 0 ends the list. An option that claims more bytes than the block has ends it too,
        // without an error, so the options before it still count.
        if (code == 0 || at + 4 + length > end)
            return;
        each(code, at + 4, length);
        // Values are padded to four bytes, but the callback gets the unpadded length: a 5-byte
        // value takes 8 bytes, and the next option starts 12 bytes on.
        at += 4 + ((length + 3u) & ~3u);
    }
}

// Damage inside one block: where the block begins, and what is wrong.
struct BlockDamage {
    std::string reason;
};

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

class FileSource : public CaptureSource {
public:
    explicit FileSource(const std::string &path) : in_(path, std::ios::binary)
    {
        if (!in_)
            throw CaptureError("cannot open " + path);
    }
    std::size_t read(std::uint8_t *into, std::size_t count) override
    {
        in_.read(reinterpret_cast<char *>(into), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::ifstream in_;
};

// A source the caller keeps: the reader reads it, the caller owns it.
class BorrowedSource : public CaptureSource {
public:
    explicit BorrowedSource(CaptureSource &source) : source_(source) {}
    std::size_t read(std::uint8_t *into, std::size_t count) override { return source_.read(into, count); }

private:
    CaptureSource &source_;
};

CaptureFile drain(CaptureReader &reader)
{
    CaptureFile file;
    while (std::optional<CapturePacket> packet = reader.next())
        file.packets.push_back(std::move(*packet));
    file.form = reader.form();
    file.interfaces = reader.interfaces();
    file.statistics = reader.statistics();
    file.cut_short = reader.cut_short();
    file.damage = reader.damage();
    file.size = reader.size();
    return file;
}

} // namespace

// Where the reader is in the file, and what it has learnt of it so far.
struct CaptureReader::State {
    explicit State(std::unique_ptr<CaptureSource> from) : source(std::move(from)), bytes(*source) {}

    std::unique_ptr<CaptureSource> source;
    Window bytes;
    CaptureFile::Form form = CaptureFile::Form::Pcap;
    bool big_endian = false; // of the file (pcap) or of the section (pcapng)
    std::size_t at = 0;      // where the next block or record begins
    bool ended = false;      // at the end, or at damage

    std::vector<CaptureInterface> interfaces;
    std::vector<CaptureStatistics> statistics;
    bool cut_short = false;
    std::optional<CaptureDamage> damage;
    std::size_t packets = 0;

    // pcap
    bool nano = false;
    bool header_read = false;
    // pcapng
    std::vector<Clock> clocks;     // of the interfaces of this section
    std::size_t section_first = 0; // index of this section's first interface
    bool in_section = false;

    Fields fields() const { return {bytes, big_endian}; }

    // Damage after the first packet ends the packets there; before it, the
    // bytes are no capture the replay can take.
    void damaged(const std::string &reason)
    {
        ended = true;
        if (packets == 0)
            throw CaptureError(reason + " at byte " + std::to_string(at));
        damage = CaptureDamage{at, reason};
    }

    std::optional<CapturePacket> handed_out(CapturePacket packet)
    {
        ++packets;
        return packet;
    }

    std::optional<CapturePacket> next_pcap();
    std::optional<CapturePacket> next_pcapng();
};

std::optional<CapturePacket> CaptureReader::State::next_pcap()
{
    const Fields f = fields();
    if (!header_read) {
        if (!bytes.has(0, 24)) {
            ended = true;
            throw CaptureError("pcap header cut short");
        }
        interfaces.push_back({static_cast<std::uint16_t>(f.u32(20) & 0xFFFF), {}});
        at = 24;
        header_read = true;
    }
    if (!bytes.has(at, 1)) {
        ended = true;
        return std::nullopt;
    }
    if (!bytes.has(at, 16)) {
        cut_short = true;
        damaged("the file ends inside a record header");
        return std::nullopt;
    }
    const std::uint32_t captured = f.u32(at + 8);
    if (captured > largest_block) {
        damaged("a record of " + std::to_string(captured) + " bytes");
        return std::nullopt;
    }
    if (!bytes.has(at + 16, captured)) {
        cut_short = true;
        damaged("the file ends inside a record");
        return std::nullopt;
    }
    CapturePacket packet;
    packet.number = packets + 1;
    const std::int64_t seconds = f.u32(at);
    const std::int64_t fraction = f.u32(at + 4);
    packet.time_us = seconds * 1000000 + (nano ? fraction / 1000 : fraction);
    packet.original_length = f.u32(at + 12);
    packet.data = copy_of(bytes, at + 16, captured);
    packet.offset = at;
    at += 16 + captured;
    bytes.forget_before(at);
    return handed_out(std::move(packet));
}

std::optional<CapturePacket> CaptureReader::State::next_pcapng()
{
    // Blocks that hold no packet are taken in passing, up to the next that does.
    while (bytes.has(at, 1)) {
        if (!bytes.has(at, 12)) {
            cut_short = true;
            damaged("the file ends inside a block header");
            return std::nullopt;
        }
        std::optional<CapturePacket> packet;
        try {
            const std::uint32_t type_le = Fields{bytes, false}.u32(at);
            if (type_le == block_section) {
                // The section's byte order is that of its magic.
                const std::uint32_t magic = Fields{bytes, false}.u32(at + 8);
                if (magic == byte_order_magic)
                    big_endian = false;
                else if (Fields{bytes, true}.u32(at + 8) == byte_order_magic)
                    big_endian = true;
                else
                    throw BlockDamage{"a section header with an unknown byte order"};
                clocks.clear();
                section_first = interfaces.size();
                in_section = true;
            } else if (!in_section) {
                ended = true;
                throw CaptureError("pcapng file does not begin with a section header");
            }
            const Fields f = fields();
            const std::uint32_t type = f.u32(at);
            const std::uint32_t length = f.u32(at + 4);
            if (length < 12 || length % 4 != 0)
                throw BlockDamage{"a block of length " + std::to_string(length)};
            if (length > largest_block)
                throw BlockDamage{"a block of length " + std::to_string(length) + ", longer than any capture's"};
            if (!bytes.has(at, length)) {
                cut_short = true;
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

            auto make_packet = [&](std::size_t interface, std::uint64_t stamp, std::size_t data_at,
                                   std::uint32_t captured, std::uint32_t original) {
                if (interface >= clocks.size())
                    throw BlockDamage{"a packet on an undescribed interface"};
                if (captured > end - data_at)
                    throw BlockDamage{"a packet longer than its block"};
                packet.emplace();
                packet->number = packets + 1;
                packet->interface = section_first + interface;
                packet->time_us = clocks[interface].micros(stamp);
                packet->original_length = original;
                packet->data = copy_of(bytes, data_at, captured);
                packet->offset = at;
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
                interfaces.push_back(std::move(interface));
                clocks.push_back(clock);
                break;
            }
            case block_enhanced: {
                need(20);
                const std::uint64_t stamp = std::uint64_t{f.u32(body + 4)} << 32 | f.u32(body + 8);
                make_packet(f.u32(body), stamp, body + 20, f.u32(body + 12), f.u32(body + 16));
                break;
            }
            case block_packet: {
                need(20);
                const std::uint64_t stamp = std::uint64_t{f.u32(body + 4)} << 32 | f.u32(body + 8);
                make_packet(f.u16(body), stamp, body + 20, f.u32(body + 12), f.u32(body + 16));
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
                make_packet(0, 0, body + 4, captured, original);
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
                statistics.push_back(counts);
                break;
            }
            default:
                break; // name resolution, custom blocks: nothing the replay needs
            }
            at += length;
        } catch (const BlockDamage &damage) {
            damaged("pcapng: " + damage.reason);
            return std::nullopt;
        }
        bytes.forget_before(at);
        if (packet)
            return handed_out(std::move(*packet));
    }
    ended = true;
    return std::nullopt;
}

CaptureReader::CaptureReader(std::unique_ptr<CaptureSource> source) : state_(std::make_unique<State>(std::move(source)))
{
    State &s = *state_;
    if (!s.bytes.has(0, 4))
        throw CaptureError("not a capture file: too short");
    const std::uint32_t little = Fields{s.bytes, false}.u32(0);
    const std::uint32_t big = Fields{s.bytes, true}.u32(0);
    // Known from the first four bytes: anything else is refused before the
    // rest is read.
    if (little == block_section) {
        s.form = CaptureFile::Form::Pcapng;
    } else if (little == pcap_micro || little == pcap_nano) {
        s.nano = little == pcap_nano;
    } else if (big == pcap_micro || big == pcap_nano) {
        s.big_endian = true;
        s.nano = big == pcap_nano;
    } else {
        throw CaptureError("not a pcap or pcapng file");
    }
}

CaptureReader::~CaptureReader() = default;

std::optional<CapturePacket> CaptureReader::next()
{
    if (state_->ended)
        return std::nullopt;
    return state_->form == CaptureFile::Form::Pcap ? state_->next_pcap() : state_->next_pcapng();
}

CaptureFile::Form CaptureReader::form() const { return state_->form; }
const std::vector<CaptureInterface> &CaptureReader::interfaces() const { return state_->interfaces; }
const std::vector<CaptureStatistics> &CaptureReader::statistics() const { return state_->statistics; }
bool CaptureReader::cut_short() const { return state_->cut_short; }
const std::optional<CaptureDamage> &CaptureReader::damage() const { return state_->damage; }
std::size_t CaptureReader::size() const { return state_->at; }
std::size_t CaptureReader::packets() const { return state_->packets; }

std::unique_ptr<CaptureSource> file_source(const std::string &path) { return std::make_unique<FileSource>(path); }

std::string CaptureDamage::describe(std::size_t records) const
{
    return "capture damaged at byte " + std::to_string(at) + " (" + reason + "); the " + std::to_string(records) +
           " records before it replayed as recorded";
}

CaptureFile parse_capture(CaptureSource &source)
{
    CaptureReader reader(std::make_unique<BorrowedSource>(source));
    return drain(reader);
}

CaptureFile parse_capture(const std::vector<std::uint8_t> &bytes)
{
    CaptureReader reader(std::make_unique<MemorySource>(bytes));
    return drain(reader);
}

std::vector<std::uint8_t> read_file_bytes(const std::string &path)
{
    // Binary mode keeps Windows from translating line ends, and the stream buffer iterators below
    // do not skip white space, so the bytes arrive unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CaptureError("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CaptureFile read_capture(const std::string &path)
{
    CaptureReader reader(file_source(path));
    return drain(reader);
}

CaptureFile parse_capture(CaptureReader &reader) { return drain(reader); }

} // namespace sim
