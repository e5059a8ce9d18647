// A capture read as what the library did and saw: its libusb calls with
// their results, its serial operations, the host's calls and the log lines.
// Captures made by the standard tools (usbmon on Linux, USBPcap on Windows)
// hold the board's USB traffic alone; kivio's own hold all four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_file.h"

namespace sim {

using RecordBytes = std::vector<std::uint8_t>;

// What a libusb call came to, as the library saw it.
struct UsbResult {
    enum class Kind {
        Done,     // count bytes moved (0 for an empty read), or the call succeeded
        TimedOut, // the library's own time-out ran out
        Gone,     // the board was unplugged
        Failed,   // another failure: error
    };
    Kind kind = Kind::Done;
    int count = 0;
    int error = 0;
    bool operator==(const UsbResult &) const = default;
};

struct UsbOp {
    enum class Kind {
        Scan, // a scan of the bus (usb_find_devices); found: the board was on it
        Open,
        // kivio's own captures only: the calls no board answers, and the walk
        // of the device list (value: vendor << 16 | product sought; found:
        // the device was taken; seen: every device listed).
        Init,
        FindBusses,
        Walk,
        Close,
        SetConfiguration, // value: the configuration
        ClaimInterface,   // value: the interface
        SetInterface,     // value: the alternate setting
        Reset,
        BulkOut,     // data: the bytes written
        BulkIn,      // data: the bytes read
        InterruptIn, // data: the bytes read
    };
    Kind kind = Kind::BulkOut;
    std::size_t record = 0;   // packet number in the file, as Wireshark numbers it
    std::int64_t time_us = 0; // since the first packet of the file
    std::uint8_t endpoint = 0;
    unsigned value = 0;
    RecordBytes data;
    UsbResult result;
    bool found = true;
    std::uint32_t thread = 0;    // the calling thread, in kivio's own captures
    std::size_t call_record = 0; // kivio's own: the libusb call's record
    int raw_result = 0;          // kivio's own: what the call returned, as it returned it
    std::int64_t started_us = 0; // kivio's own: a transfer's submission; else as time_us
    struct Seen {
        std::uint16_t vendor, product, bus;
        std::uint8_t address;
        bool operator==(const Seen &) const = default;
    };
    std::vector<Seen> seen;
    // Counts the board's plug-ins: a new device address in a capture of the
    // bus, a new open in kivio's own.
    unsigned session = 0;
    bool operator==(const UsbOp &) const = default;
};

const char *name_of(UsbOp::Kind kind);

struct SerialOp {
    enum class Kind { Open, Write, Read, Failure, ChangePort, SetBaud, SetTimeouts, Close };
    Kind kind = Kind::Write;
    std::size_t record = 0;
    std::int64_t time_us = 0;
    std::string port; // Open: the port's name
    std::uint32_t baud = 0;
    RecordBytes data;         // Write: the bytes offered; Read: the bytes read
    int result = 0;           // Write, Read: the count; Failure: the error
    std::string text;         // Failure: what failed
    Kind failed = Kind::Open; // Failure: the operation that threw
    std::uint32_t thread = 0;
    bool operator==(const SerialOp &) const = default;
};

struct HostCall {
    enum class Kind { SetLoggers, Init, ReadPad, SetLightsP3io, SetLightsExtio, Fini };
    Kind kind = Kind::ReadPad;
    std::size_t record = 0;        // its entry
    std::size_t return_record = 0; // its return; 0 if the capture ends inside the call
    std::int64_t time_us = 0;
    std::uint32_t argument = 0;   // the lamp word
    std::uint32_t result = 0;     // init's bool, read_pad's word
    std::uint32_t thread = 0;     // the host's thread that made it
    std::int64_t returned_us = 0; // the time of its return
    bool operator==(const HostCall &) const = default;
};

const char *name_of(HostCall::Kind kind);

struct RecordedLine {
    std::size_t record = 0;
    std::int64_t time_us = 0;
    std::string sink; // "verbose", "info", "warning", "error"
    std::string tag;
    std::string format;
    std::string text;
    std::uint32_t thread = 0;
    bool operator==(const RecordedLine &) const = default;
};

// A pause the library made, as it began (kivio's own captures).
struct RecordedPause {
    std::size_t record = 0;
    std::int64_t time_us = 0;
    std::uint32_t thread = 0;
    std::uint8_t site = 0;
    std::uint32_t ms = 0;
    bool operator==(const RecordedPause &) const = default;
};

// A driver lock a thread took (kivio's own captures): which, in the order
// the locks are made (1 lamp, 2 pad, 3 extio, 4 exchange, 5 override).
struct RecordedLock {
    std::size_t record = 0;
    std::int64_t time_us = 0;
    std::uint32_t thread = 0;
    std::uint8_t lock = 0;
    bool by_try = false;
    bool operator==(const RecordedLock &) const = default;
};

// What a detection read from the settings file (kivio's own captures).
struct RecordedSettings {
    std::size_t record = 0;
    bool from_file = false;
    std::vector<std::string> values; // the four, as the library stored them
    bool operator==(const RecordedSettings &) const = default;
};

// The capture's own lines ("Capture to %s", ...): the capture's, not the
// cabinet's, so no replay compares them.
bool capture_line(const std::string &format);
// The lines of the machine rather than of the cabinet: the capture's own, and
// the host's input library not found (the replaying machine has its own, or
// none). No replay compares them.
bool machine_line(const std::string &format);

// The board of one session (one plug-in): in a capture of the bus as the
// device's GET_DESCRIPTOR transfers show it, nothing where they are not in
// the capture; in kivio's own, the ids the library opened.
struct SessionBoard {
    std::optional<std::uint16_t> vendor, product;
    std::optional<RecordBytes> descriptors; // as RecordSummary::descriptors
};

// What a capture says of itself and of the board, apart from its records.
struct RecordSummary {
    enum class Source { Kivio, Usbmon, Usbpcap };
    Source source = Source::Kivio;
    // The board's device descriptor followed by its whole configuration
    // descriptor, when the capture shows them.
    std::optional<RecordBytes> descriptors;
    std::optional<std::uint16_t> vendor, product; // from the device descriptor
    // The board seen in each session, by UsbOp::session (another model may
    // be plugged in the first one's place); each is added as its session's
    // first record is handed on.
    std::vector<SessionBoard> session_boards;
    bool has_scans = false;
    bool cut_short = false;
    // kivio's own: the platform it was made on ("linux", "windows"), and the
    // records the writer had to drop (nullopt: the capture has no end record).
    std::string platform;
    std::optional<std::uint64_t> dropped;
    // Where the capture is damaged, and how many records it holds before.
    std::optional<CaptureDamage> damage;
    std::size_t records = 0;
    // A bus capture: the transfers with one of their two halves missing,
    // dropped (their submission came before the capture began, or their
    // completion after it ended); and what its form cannot show, one
    // sentence each.
    std::size_t unpaired = 0;
    std::vector<std::string> unshown;
};

struct Recording : RecordSummary {
    std::vector<UsbOp> usb; // in the order of the file
    std::vector<SerialOp> serial;
    std::vector<HostCall> calls;
    std::vector<RecordedLine> log;
    std::vector<RecordedPause> pauses;
    std::vector<RecordedLock> locks;
    std::vector<RecordedSettings> settings;
};

// Throws CaptureError when the file holds no interface the replay reads.
Recording read_recording(const CaptureFile &file);

// usbmon's link type, the 64-byte memory-mapped header. USBPcap's and
// kivio's own are in format/capture_format.h.
constexpr std::uint16_t link_usbmon = 220;

std::string hex_of(const RecordBytes &bytes);

} // namespace sim
