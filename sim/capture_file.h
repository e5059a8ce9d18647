// Packets out of a capture file: classic pcap (microsecond or nanosecond
// time stamps, either byte order) and pcapng (any number of sections and
// interfaces). Portable: the replay reads captures on Linux and Windows alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureInterface {
    std::uint16_t link_type = 0;
    std::string name; // pcapng if_name, empty in classic pcap
};

struct CapturePacket {
    std::size_t number = 0;    // 1 for the first packet, as Wireshark numbers frames
    std::size_t interface = 0; // index into CaptureFile::interfaces
    std::int64_t time_us = 0;  // microseconds since the epoch of the capture's clock
    std::vector<std::uint8_t> data;
    std::uint32_t original_length = 0; // before any cut to the snapshot length
};

struct CaptureFile {
    enum class Form { Pcap, Pcapng };
    Form form = Form::Pcap;
    // Every interface of every section; a packet names its own.
    std::vector<CaptureInterface> interfaces;
    std::vector<CapturePacket> packets;
    // The file ended inside a record: the packets before it are all there.
    bool cut_short = false;
};

// Throws CaptureError when the bytes are neither form, or a block before the
// first packet is damaged. A record cut off by the end of the file ends the
// packets (cut_short); a damaged one after the first packet throws.
CaptureFile parse_capture(const std::vector<std::uint8_t> &bytes);
CaptureFile read_capture(const std::string &path);

std::vector<std::uint8_t> read_file_bytes(const std::string &path);

} // namespace sim
