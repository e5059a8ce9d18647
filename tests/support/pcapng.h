// A reader of little-endian pcapng files for the capture tests: the
// interfaces, every packet block and the statistics blocks, and whether the
// file ends on a whole block. Knows what the library writes and no more.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pcapng {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
    std::uint32_t interface;
    std::uint64_t time; // microseconds
    Bytes data;
};

// A field stays 0 when its option is absent or is not 8 bytes long.
struct Statistics {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
};

struct Interface {
    std::uint16_t link_type;
    std::string name;
};

struct File {
    bool opened = false;
    bool section_header = false;
    std::vector<Interface> interfaces;
    std::vector<Packet> packets;
    std::map<std::uint32_t, Statistics> statistics;
    bool ends_whole = false; // no bytes after the last whole block

    // Keeps the file's order of packets; an unknown interface gives an empty list.
    std::vector<Packet> on(std::uint32_t interface) const
    {
        std::vector<Packet> selected;
        for (const Packet &packet : packets)
            if (packet.interface == interface)
                selected.push_back(packet);
        return selected;
    }
};

// Works from the highest byte down: the bytes 34 12 give 0x12, then 0x1234. The caller must know
// that the bytes are there, and can ask for 8 at most.
inline std::uint64_t le(const std::uint8_t *at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}
inline std::uint16_t u16(const Bytes &b, std::size_t at) { return static_cast<std::uint16_t>(le(b.data() + at, 2)); }
inline std::uint32_t u32(const Bytes &b, std::size_t at) { return static_cast<std::uint32_t>(le(b.data() + at, 4)); }
inline std::uint64_t u64(const Bytes &b, std::size_t at) { return le(b.data() + at, 8); }
inline std::string text(const Bytes &b, std::size_t at, std::size_t size)
{
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Walks the file block by block and stops at the first one that is not whole, keeping what was
// read before it. A file that cannot be opened comes back with `opened` false and nothing in it.
inline File read(const std::string &path)
{
    File file;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return file;
    file.opened = true;
    const Bytes all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t at = 0;
    // 12 bytes is the smallest block: type, length, and the length repeated at its end.
    while (at + 12 <= all.size()) {
        const std::uint32_t type = u32(all, at);
        const std::uint32_t total = u32(all, at + 4);
        // The order matters: the length must be known to fit in the file before its copy at the
        // block's end is read. The minimum of 12 also makes each round move forward.
        if (total < 12 || total % 4 != 0 || at + total > all.size() || u32(all, at + total - 4) != total)
            break;
        // Leaves out the 8 bytes in front and the 4 behind, so a block of 32 gives a body of 20,
        // and offsets below count from there.
        const Bytes body(all.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         all.begin() + static_cast<std::ptrdiff_t>(at + total - 4));
        // Options from offset `from` of the body: code, length, value.
        auto options = [&body](std::size_t from) {
            std::map<std::uint16_t, Bytes> found;
            while (from + 4 <= body.size()) {
                const std::uint16_t code = u16(body, from);
                const std::uint16_t size = u16(body, from + 2);
                // Code 0 ends the list; a value that would run past the body ends it too.
                if (code == 0 || from + 4 + size > body.size())
                    break;
                // A code that occurs twice keeps its last value.
                found[code] = Bytes(body.begin() + static_cast<std::ptrdiff_t>(from + 4),
                                    body.begin() + static_cast<std::ptrdiff_t>(from + 4 + size));
                // Values are padded to 4 bytes: a size of 5 moves on by 4 + 8 = 12.
                from += 4 + ((size + 3u) & ~3u);
            }
            return found;
        };
        if (type == 0x0A0D0D0A) {
            // The byte-order mark reads as this value only when the section is little-endian.
            file.section_header = u32(body, 0) == 0x1A2B3C4D;
        } else if (type == 1) {
            auto found = options(8);
            // An interface without a name option gets an empty name, as found[2] then creates an
            // empty value.
            file.interfaces.push_back({u16(body, 0), text(found[2], 0, found[2].size())});
        } else if (type == 6) {
            const std::uint32_t length = u32(body, 12);
            // The time is stored as two words, high one first, so it cannot be read with u64: high
            // 1 and low 5 give 4294967301. The data is cut at the captured length, without its
            // padding.
            file.packets.push_back({u32(body, 0), std::uint64_t{u32(body, 4)} << 32 | u32(body, 8),
                                    Bytes(body.begin() + 20, body.begin() + 20 + length)});
        } else if (type == 5) {
            auto found = options(12);
            Statistics s;
            // Option times have the same high-word-first split, while the two counters below are
            // plain 64-bit values.
            auto time = [](const Bytes &b) { return b.size() == 8 ? std::uint64_t{u32(b, 0)} << 32 | u32(b, 4) : 0; };
            s.start = time(found[2]);
            s.end = time(found[3]);
            s.received = found[4].size() == 8 ? u64(found[4], 0) : 0;
            s.dropped = found[5].size() == 8 ? u64(found[5], 0) : 0;
            // A later block for the same interface replaces the earlier one.
            file.statistics[u32(body, 0)] = s;
        }
        at += total;
    }
    // Holds for an empty file too; an early break leaves `at` short of the end.
    file.ends_whole = at == all.size();
    return file;
}

} // namespace pcapng
