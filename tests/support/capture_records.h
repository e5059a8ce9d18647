// The library's capture files as the tests read them: the variable that turns
// a capture on, the records of each interface decoded as docs/capture.md lays
// them out, and (on Linux) tshark's view of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pcapng.h"

namespace capture_file {

using pcapng::Bytes;

// The values are the interface numbers that all() asks the file for, so their order has to match
// the order of the interfaces in the capture.
enum Interface : std::uint32_t {
    usb_records = 0,
    libusb_records,
    serial_records,
    export_records,
    log_records,
    pause_records,
    capture_records,
};

// Sets KIVIO_CAPTURE for the test, and unsets it at the end.
class Variable {
public:
    explicit Variable(const std::string &value) { set(value.c_str()); }
    ~Variable() { set(nullptr); }
    // A copy's destructor would unset the variable while the first object is still in use.
    Variable(const Variable &) = delete;
    Variable &operator=(const Variable &) = delete;

private:
    static void set(const char *value)
    {
#ifdef _WIN32
        _putenv_s("KIVIO_CAPTURE", value != nullptr ? value : "");
#else
        if (value != nullptr)
            setenv("KIVIO_CAPTURE", value, 1);
        else
            unsetenv("KIVIO_CAPTURE");
#endif
    }
};

struct UsbPcap {
    std::uint64_t irp;
    std::uint32_t status;
    bool completion;
    std::uint16_t bus;
    std::uint16_t device;
    std::uint8_t endpoint;
    std::uint8_t transfer;
    Bytes data;
};

// The header takes 27 bytes and its fields are not aligned, so each is read at its own byte
// offset. The length at 23 counts the data behind the header: 5 means bytes 27 to 31. The record
// has to hold them all.
inline UsbPcap as_usbpcap(const Bytes &r)
{
    const std::uint32_t length = pcapng::u32(r, 23);
    return {pcapng::u64(r, 2),
            pcapng::u32(r, 10),
            (r[16] & 1) != 0,
            pcapng::u16(r, 17),
            pcapng::u16(r, 19),
            r[21],
            r[22],
            Bytes(r.begin() + 27, r.begin() + 27 + length)};
}

// The common header of kivio's own records.
struct Header {
    std::uint8_t kind;
    std::uint8_t detail;
    std::uint32_t thread;
};
// The meaning of byte 1 depends on the interface: a failed flag in as_serial_op, the direction in
// as_export_call, the sink in as_log_record, the site in as_pause. Those decoders read their other
// fields from byte 8 on.
inline Header as_header(const Bytes &r) { return {r[0], r[1], pcapng::u32(r, 4)}; }

struct UsbCall {
    std::uint8_t kind;
    std::uint64_t handle;
    std::int32_t result;
    std::uint32_t arg[3];
    std::uint64_t irp;
    struct Device {
        std::uint16_t vendor, product, bus;
        std::uint8_t address;
        bool taken;
    };
    std::vector<Device> seen;
};

inline UsbCall as_usb_call(const Bytes &r)
{
    UsbCall c{r[0],
              pcapng::u64(r, 8),
              static_cast<std::int32_t>(pcapng::u32(r, 16)),
              {pcapng::u32(r, 20), pcapng::u32(r, 24), pcapng::u32(r, 28)},
              pcapng::u64(r, 32),
              {}};
    // The devices fill the record from byte 40, eight bytes each, so their number comes from its
    // size: 56 bytes hold two and 40 hold none. A remainder under eight bytes is ignored.
    for (std::size_t at = 40; at + 8 <= r.size(); at += 8)
        c.seen.push_back(
            {pcapng::u16(r, at), pcapng::u16(r, at + 2), pcapng::u16(r, at + 4), r[at + 6], r[at + 7] != 0});
    return c;
}

struct SerialOp {
    std::uint8_t kind;
    std::uint8_t failed;
    std::int32_t result;
    std::uint32_t size;
    std::uint32_t baud;
    std::uint8_t data_bits, parity, stop_bits, flow;
    std::uint32_t timeouts[5];
    std::string port;
    Bytes data;
};

inline SerialOp as_serial_op(const Bytes &r)
{
    SerialOp op{r[0],
                r[1],
                static_cast<std::int32_t>(pcapng::u32(r, 8)),
                pcapng::u32(r, 12),
                pcapng::u32(r, 16),
                r[20],
                r[21],
                r[22],
                r[23],
                {},
                {},
                {}};
    for (int i = 0; i < 5; ++i)
        op.timeouts[i] = pcapng::u32(r, 24 + 4 * static_cast<std::size_t>(i));
    const std::uint16_t name = pcapng::u16(r, 44);
    const std::uint16_t data = pcapng::u16(r, 46);
    op.port = pcapng::text(r, 48, name);
    // The port name and the data follow the 48 fixed bytes without a gap: a name of 5 and 4 bytes
    // of data lie at 48 to 52 and 53 to 56.
    op.data = Bytes(r.begin() + 48 + name, r.begin() + 48 + name + data);
    return op;
}

struct ExportCall {
    std::uint8_t kind;
    bool returning;
    std::uint64_t args[4];
    std::uint64_t result;
};

// Calls and returns are decoded by one layout, so either record needs all 48 bytes, the result
// included.
inline ExportCall as_export_call(const Bytes &r)
{
    return {r[0],
            r[1] == 1,
            {pcapng::u64(r, 8), pcapng::u64(r, 16), pcapng::u64(r, 24), pcapng::u64(r, 32)},
            pcapng::u64(r, 40)};
}

struct LogRecord {
    std::string sink;
    std::uint16_t flags;
    std::string tag;
    std::string format;
    std::string text;
};

// The three texts lie back to back from byte 16, with their lengths at 10, 12 and 14. A tag of 7
// and a format of 10 put the format at 23 and the text at 33. A sink number above 3 becomes "?"
// instead of reading past the table.
inline LogRecord as_log_record(const Bytes &r)
{
    static const char *const sinks[] = {"verbose", "info", "warning", "error"};
    const std::uint16_t t = pcapng::u16(r, 10);
    const std::uint16_t f = pcapng::u16(r, 12);
    const std::uint16_t x = pcapng::u16(r, 14);
    return {r[1] < 4 ? sinks[r[1]] : "?", pcapng::u16(r, 8), pcapng::text(r, 16, t), pcapng::text(r, 16u + t, f),
            pcapng::text(r, 16u + t + f, x)};
}

struct Pause {
    std::uint8_t site;
    std::uint32_t ms;
};
inline Pause as_pause(const Bytes &r) { return {r[1], pcapng::u32(r, 8)}; }

struct End {
    std::uint64_t written;
    std::uint64_t dropped;
    std::uint64_t dropped_on[7];
};

// The seven counters, as many as Interface has values, take up bytes 24 to 79.
inline End as_end(const Bytes &r)
{
    End e{pcapng::u64(r, 8), pcapng::u64(r, 16), {}};
    for (std::size_t i = 0; i < 7; ++i)
        e.dropped_on[i] = pcapng::u64(r, 24 + 8 * i);
    return e;
}

// Record stands only in the result, so the caller has to name it; Decode is deduced from the
// function passed in.
template <typename Record, typename Decode>
std::vector<Record> all(const pcapng::File &file, Interface on, Decode decode)
{
    std::vector<Record> records;
    for (const pcapng::Packet &packet : file.on(on))
        records.push_back(decode(packet.data));
    return records;
}

// High digit first, in lower case and without separators, so 0x0A becomes 0a, to compare with the
// data of a TsharkTransfer.
inline std::string hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

#ifndef _WIN32
// What a command printed on its standard output, and how it ended.
struct Run {
    // The raw wait status from pclose, not the exit code: on Linux an exit with 1 shows as 256. It
    // stays -1 when popen fails.
    int status;
    std::vector<std::string> lines;
};

inline Run run(const std::string &command)
{
    Run result{-1, {}};
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            result.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    result.status = pclose(pipe);
    return result;
}

// One USB record as tshark dissects it.
struct TsharkTransfer {
    std::string irp;
    int direction; // 0 submission, 1 completion
    std::string endpoint;
    std::string status;
    std::string data; // hex, no separators
};

// tshark's view of the USB records of a capture; the status is tshark's.
inline std::vector<TsharkTransfer> tshark_transfers(const std::string &path, int *status = nullptr)
{
    // The fields are printed in the order of the -e options, which the indexes below rely on. The
    // filter drops packets that are not USB.
    const Run r = run("tshark -r '" + path +
                      "' -Y usb -T fields -E separator=/t -e usb.irp_id -e usb.irp_info.direction "
                      "-e usb.endpoint_address -e usb.usbd_status -e usb.capdata");
    if (status != nullptr)
        *status = r.status;
    std::vector<TsharkTransfer> transfers;
    for (const std::string &line : r.lines) {
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == '\t')
                fields.emplace_back();
            else if (c != ':')
                fields.back() += c;
        }
        // A line with fewer tabs still gets five fields, the missing ones empty, so the indexes
        // below are valid.
        fields.resize(5);
        // Base 0 reads decimal and 0x forms alike. An empty direction counts as 0, a submission.
        transfers.push_back(
            {fields[0], std::strtol(fields[1].c_str(), nullptr, 0) == 0 ? 0 : 1, fields[2], fields[3], fields[4]});
    }
    return transfers;
}
#endif

} // namespace capture_file
