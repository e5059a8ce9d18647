// Captures in the standard tools' forms, made the way a capture from a
// machine is: the board's transfers written out as a hex dump of usbmon or
// USBPcap packets, turned into a capture file by text2pcap (Debian's
// Wireshark tools). Nothing of the library's own capture is used.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bus_dump {

using Bytes = std::vector<std::uint8_t>;

// One transfer of the board, as the bus saw it.
struct Transfer {
    enum class Type : std::uint8_t { Interrupt = 1, Control = 2, Bulk = 3 };
    Type type = Type::Bulk;
    std::uint8_t endpoint = 0x02; // bit 7: IN
    Bytes data;                   // OUT: the bytes written; IN: the bytes answered
    std::array<std::uint8_t, 8> setup{};
    bool gone = false;         // completed as the board was pulled
    bool timed_out = false;    // taken back by libusb when its time-out ran out
    std::uint8_t address = 2;  // the board's address on bus 1; a replug gives a new one
    std::uint32_t capacity = 64; // what an IN asked for
};

inline Transfer out(const Bytes &bytes, std::uint8_t address = 2)
{
    return {Transfer::Type::Bulk, 0x02, bytes, {}, false, false, address, 0};
}
inline Transfer in(const Bytes &bytes, std::uint8_t address = 2)
{
    return {Transfer::Type::Bulk, 0x81, bytes, {}, false, false, address, 64};
}
inline Transfer frame(const Bytes &bytes, std::uint8_t address = 2)
{
    return {Transfer::Type::Interrupt, 0x83, bytes, {}, false, false, address, 16};
}
inline Transfer frame_at_unplug(std::uint8_t address = 2)
{
    return {Transfer::Type::Interrupt, 0x83, {}, {}, true, false, address, 16};
}
inline Transfer control(std::array<std::uint8_t, 8> setup, const Bytes &answer = {}, std::uint8_t address = 2)
{
    const bool in = (setup[0] & 0x80) != 0;
    return {Transfer::Type::Control, static_cast<std::uint8_t>(in ? 0x80 : 0x00), answer, setup, false, false, address,
            static_cast<std::uint32_t>(setup[6] | setup[7] << 8)};
}
inline Transfer timed_out(Transfer t)
{
    t.timed_out = true;
    return t;
}
inline Transfer set_configuration(std::uint8_t value, std::uint8_t address = 2)
{
    return control({0x00, 0x09, value, 0, 0, 0, 0, 0}, {}, address);
}

inline void put(Bytes &b, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// usbmon, the 64-byte memory-mapped header (link type 220).
inline std::vector<Bytes> usbmon_packets(const std::vector<Transfer> &transfers)
{
    std::vector<Bytes> packets;
    std::uint64_t id = 0xFFFF888001000000;
    for (const Transfer &t : transfers) {
        id += 0x100;
        const bool in = (t.endpoint & 0x80) != 0;
        for (char type : {'S', 'C'}) {
            const bool submit = type == 'S';
            const bool ended = t.gone || t.timed_out;
            const Bytes data = submit ? (in ? Bytes{} : t.data) : (in && !ended ? t.data : Bytes{});
            // EINPROGRESS; ESHUTDOWN as the board goes; ENOENT for a URB libusb took back
            const std::int32_t status = submit ? -115 : (t.gone ? -108 : (t.timed_out ? -2 : 0));
            const std::uint32_t length = submit ? (in ? t.capacity : static_cast<std::uint32_t>(t.data.size()))
                                                : (ended ? 0 : static_cast<std::uint32_t>(t.data.size()));
            Bytes b;
            put(b, id, 8);
            b.push_back(static_cast<std::uint8_t>(type));
            b.push_back(static_cast<std::uint8_t>(t.type));
            b.push_back(t.endpoint);
            b.push_back(t.address);
            put(b, 1, 2); // bus
            b.push_back(submit && t.type == Transfer::Type::Control ? 0 : '-');
            b.push_back(data.empty() ? (in ? '<' : '>') : 0);
            put(b, 1700000000, 8);
            put(b, 0, 4);
            put(b, static_cast<std::uint32_t>(status), 4);
            put(b, length, 4);
            put(b, data.size(), 4);
            b.insert(b.end(), t.setup.begin(), t.setup.end());
            put(b, t.type == Transfer::Type::Interrupt ? 1 : 0, 4); // interval
            put(b, 0, 4);                                           // start frame
            put(b, 0, 4);                                           // transfer flags
            put(b, 0, 4);                                           // descriptors
            b.insert(b.end(), data.begin(), data.end());
            packets.push_back(std::move(b));
        }
    }
    return packets;
}

// USBPcap (link type 249): a 27-byte header, 28 for control transfers.
inline std::vector<Bytes> usbpcap_packets(const std::vector<Transfer> &transfers)
{
    std::vector<Bytes> packets;
    std::uint64_t irp = 0xFFFFA00001000000;
    for (const Transfer &t : transfers) {
        irp += 0x10;
        const bool control = t.type == Transfer::Type::Control;
        const bool in = (t.endpoint & 0x80) != 0;
        for (bool completion : {false, true}) {
            Bytes data;
            if (!completion)
                data = control ? Bytes(t.setup.begin(), t.setup.end()) : (in ? Bytes{} : t.data);
            else
                data = in && !t.gone && !t.timed_out ? t.data : Bytes{};
            Bytes b;
            put(b, control ? 28 : 27, 2);
            put(b, irp, 8);
            // USBD_STATUS_DEVICE_GONE; USBD_STATUS_CANCELED, libusb-win32's time-out
            put(b, completion && t.gone ? 0xC0007000 : (completion && t.timed_out ? 0xC0010000 : 0), 4);
            put(b, control ? 0x0008 : 0x0009, 2);             // control transfer, bulk or interrupt
            b.push_back(completion ? 1 : 0);
            put(b, 1, 2); // bus
            put(b, t.address, 2);
            b.push_back(t.endpoint);
            b.push_back(static_cast<std::uint8_t>(t.type));
            put(b, data.size(), 4);
            if (control)
                b.push_back(completion ? 3 : 0); // complete, setup
            b.insert(b.end(), data.begin(), data.end());
            packets.push_back(std::move(b));
        }
    }
    return packets;
}

// The hex dump text2pcap reads: an offset, then up to 16 bytes a line; a
// packet begins where the offset is 0 again.
inline std::string hex_dump(const std::vector<Bytes> &packets)
{
    std::string text;
    char line[32];
    for (const Bytes &packet : packets) {
        for (std::size_t at = 0; at < packet.size(); at += 16) {
            std::snprintf(line, sizeof line, "%06zx ", at);
            text += line;
            for (std::size_t i = at; i < packet.size() && i < at + 16; ++i) {
                std::snprintf(line, sizeof line, " %02x", packet[i]);
                text += line;
            }
            text += "\n";
        }
        text += "\n";
    }
    return text;
}

// Writes the dump beside `capture` and runs text2pcap on it; the pcap form
// unless pcapng is asked for. Returns the command's exit status.
inline int text2pcap(const std::vector<Bytes> &packets, int link_type, bool pcapng, const std::filesystem::path &capture)
{
    const std::filesystem::path dump = capture.string() + ".txt";
    std::ofstream(dump) << hex_dump(packets);
    const std::string command = "text2pcap -q -l " + std::to_string(link_type) + (pcapng ? " -F pcapng " : " -F pcap ") +
                                dump.string() + " " + capture.string();
    return std::system(command.c_str());
}

} // namespace bus_dump
