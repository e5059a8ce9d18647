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

#include "format/capture_format.h"
#include "pcapng.h"

namespace capture_file {

using pcapng::Bytes;

namespace cf = capture_format;

enum Interface : std::uint32_t {
    usb_records = cf::usb_interface,
    libusb_records = cf::libusb_interface,
    serial_records = cf::serial_interface,
    export_records = cf::exports_interface,
    log_records = cf::log_interface,
    pause_records = cf::pause_interface,
    capture_records = cf::capture_interface,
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

inline UsbPcap as_usbpcap(const Bytes &r)
{
    namespace u = cf::usbpcap;
    const std::uint32_t length = cf::get32(&r[u::data_length]);
    return {cf::get64(&r[u::irp]),
            cf::get32(&r[u::status]),
            (r[u::info] & u::info_completion) != 0,
            cf::get16(&r[u::bus]),
            cf::get16(&r[u::device]),
            r[u::endpoint],
            r[u::transfer],
            Bytes(r.begin() + u::size, r.begin() + u::size + length)};
}

// The common header of kivio's own records.
struct Header {
    std::uint8_t kind;
    std::uint8_t detail;
    std::uint32_t thread;
};
inline Header as_header(const Bytes &r)
{
    return {r[cf::header::kind], r[cf::header::detail], cf::get32(&r[cf::header::thread])};
}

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
    namespace u = cf::libusb;
    UsbCall c{r[cf::header::kind],
              cf::get64(&r[u::handle]),
              static_cast<std::int32_t>(cf::get32(&r[u::result])),
              {cf::get32(&r[u::arg0]), cf::get32(&r[u::arg1]), cf::get32(&r[u::arg2])},
              cf::get64(&r[u::irp]),
              {}};
    for (std::size_t at = u::size; at + u::entry::size <= r.size(); at += u::entry::size)
        c.seen.push_back({cf::get16(&r[at + u::entry::vendor]), cf::get16(&r[at + u::entry::product]),
                          cf::get16(&r[at + u::entry::bus]), r[at + u::entry::address], r[at + u::entry::taken] != 0});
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
    namespace s = cf::serial;
    SerialOp op{r[cf::header::kind],
                r[cf::header::detail],
                static_cast<std::int32_t>(cf::get32(&r[s::result])),
                cf::get32(&r[s::asked]),
                cf::get32(&r[s::baud]),
                r[s::data_bits],
                r[s::parity],
                r[s::stop_bits],
                r[s::flow],
                {},
                {},
                {}};
    for (std::size_t i = 0; i < 5; ++i)
        op.timeouts[i] = cf::get32(&r[s::timeouts + 4 * i]);
    const std::uint16_t name = cf::get16(&r[s::name_length]);
    const std::uint16_t data = cf::get16(&r[s::data_length]);
    op.port = pcapng::text(r, s::size, name);
    op.data = Bytes(r.begin() + s::size + name, r.begin() + s::size + name + data);
    return op;
}

struct ExportCall {
    std::uint8_t kind;
    bool returning;
    std::uint64_t args[4];
    std::uint64_t result;
};

inline ExportCall as_export_call(const Bytes &r)
{
    namespace e = cf::exports;
    return {
        r[cf::header::kind],
        r[cf::header::detail] == e::exit,
        {cf::get64(&r[e::args]), cf::get64(&r[e::args + 8]), cf::get64(&r[e::args + 16]), cf::get64(&r[e::args + 24])},
        cf::get64(&r[e::result])};
}

struct LogRecord {
    std::string sink;
    std::uint16_t flags;
    std::string tag;
    std::string format;
    std::string text;
};

inline LogRecord as_log_record(const Bytes &r)
{
    namespace l = cf::log;
    static const char *const sinks[] = {"verbose", "info", "warning", "error"};
    const std::uint16_t t = cf::get16(&r[l::tag_length]);
    const std::uint16_t f = cf::get16(&r[l::format_length]);
    const std::uint16_t x = cf::get16(&r[l::text_length]);
    const std::uint8_t sink = r[cf::header::detail];
    return {sink <= l::error ? sinks[sink] : "?", cf::get16(&r[l::flags]), pcapng::text(r, l::size, t),
            pcapng::text(r, l::size + t, f), pcapng::text(r, l::size + t + f, x)};
}

struct Pause {
    std::uint8_t site;
    std::uint32_t ms;
};
inline Pause as_pause(const Bytes &r) { return {r[cf::header::detail], cf::get32(&r[cf::pause::ms])}; }

struct End {
    std::uint64_t written;
    std::uint64_t dropped;
    std::uint64_t dropped_on[cf::interface_count];
    std::uint64_t turned_away;
};

inline End as_end(const Bytes &r)
{
    namespace e = cf::capture::end_record;
    End end{cf::get64(&r[e::written]), cf::get64(&r[e::dropped]), {}, cf::get64(&r[e::turned_away])};
    for (std::size_t i = 0; i < cf::interface_count; ++i)
        end.dropped_on[i] = cf::get64(&r[e::dropped_on + 8 * i]);
    return end;
}

struct SettingsRead {
    bool from_file;
    bool cut;
    std::vector<std::string> values;
};

inline SettingsRead as_settings(const Bytes &r)
{
    namespace s = cf::capture::settings_record;
    const std::uint16_t flags = cf::get16(&r[s::flags]);
    SettingsRead read{(flags & s::flag_from_file) != 0, (flags & s::flag_cut) != 0, {}};
    std::size_t at = s::size;
    for (std::size_t i = 0; i < s::value_count; ++i) {
        const std::uint16_t length = cf::get16(&r[s::lengths + 2 * i]);
        read.values.push_back(pcapng::text(r, at, length));
        at += length;
    }
    return read;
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

// The pauses of a capture, without the locks taken that share their interface.
inline std::vector<Pause> pauses(const pcapng::File &file)
{
    std::vector<Pause> found;
    for (const pcapng::Packet &packet : file.on(pause_records))
        if (packet.data[cf::header::kind] == cf::pause::kind)
            found.push_back(as_pause(packet.data));
    return found;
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
