// The library's capture files as the tests look at them: the interfaces,
// every packet block, the statistics blocks, and whether the file ends on a
// whole block. Read by the replay's own reader (sim/capture_file.h), so that
// the tests and the replay read one way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capture_file.h"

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

inline File read(const std::string &path)
{
    File file;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = sim::read_file_bytes(path);
    } catch (const sim::CaptureError &) {
        return file;
    }
    file.opened = true;
    sim::CaptureFile read;
    try {
        read = sim::parse_capture(bytes);
    } catch (const sim::CaptureError &) {
        file.ends_whole = bytes.empty();
        return file;
    }
    file.section_header = read.form == sim::CaptureFile::Form::Pcapng;
    for (const sim::CaptureInterface &interface : read.interfaces)
        file.interfaces.push_back({interface.link_type, interface.name});
    for (const sim::CapturePacket &packet : read.packets)
        file.packets.push_back(
            {static_cast<std::uint32_t>(packet.interface), static_cast<std::uint64_t>(packet.time_us), packet.data});
    for (const sim::CaptureStatistics &counts : read.statistics)
        file.statistics[static_cast<std::uint32_t>(counts.interface)] = {static_cast<std::uint64_t>(counts.start_us),
                                                                         static_cast<std::uint64_t>(counts.end_us),
                                                                         counts.received, counts.dropped};
    file.ends_whole = !read.damage && !read.cut_short && read.size == bytes.size();
    return file;
}

} // namespace pcapng
