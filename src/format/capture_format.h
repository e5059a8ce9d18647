// The capture file's layout, once: the pcapng blocks the library writes,
// its interfaces, and every record of each, as docs/capture.md draws them.
// The writer (base/), the replay's reader (sim/), the tests' decoder and the
// tools all take their offsets, sizes and kinds from here. Plain data and
// little-endian helpers only: no layer of the library owns it, and every
// layer may read it.
//
// Every record of interfaces 1 to 6 begins with the same 8 bytes:
//
//   0 kind   1 detail   2 reserved (0, 16 bits)   4 thread (32 bits)
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture_format {

// ------------------------------------------------------------ fields

inline void put16(std::uint8_t *at, std::uint16_t v)
{
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t *at, std::uint32_t v)
{
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::uint8_t *at, std::uint64_t v)
{
    put32(at, static_cast<std::uint32_t>(v));
    put32(at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t get16(const std::uint8_t *at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
inline std::uint32_t get32(const std::uint8_t *at) { return get16(at) | std::uint32_t{get16(at + 2)} << 16; }
inline std::uint64_t get64(const std::uint8_t *at) { return get32(at) | std::uint64_t{get32(at + 4)} << 32; }

// ------------------------------------------------------------ blocks
//
// Every block: 0 type, 4 total length, body, total length again; padded to 4.
namespace block {
inline constexpr std::uint32_t section = 0x0A0D0D0A;
inline constexpr std::uint32_t interface_description = 0x00000001;
inline constexpr std::uint32_t statistics = 0x00000005;
inline constexpr std::uint32_t enhanced_packet = 0x00000006;
inline constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;
// An enhanced packet block's fixed part: type, length, interface, time
// high, time low, captured, original; then the record and the length.
inline constexpr std::size_t packet_overhead = 32;
inline constexpr std::uint32_t snap_length = 65535;
} // namespace block

// Option codes, as pcapng numbers them.
namespace option {
inline constexpr std::uint16_t end = 0;
inline constexpr std::uint16_t shb_os = 3;
inline constexpr std::uint16_t shb_userappl = 4;
inline constexpr std::uint16_t if_name = 2;
inline constexpr std::uint16_t if_description = 3;
inline constexpr std::uint16_t if_tsresol = 9;
inline constexpr std::uint16_t isb_starttime = 2;
inline constexpr std::uint16_t isb_endtime = 3;
inline constexpr std::uint16_t isb_ifrecv = 4;
inline constexpr std::uint16_t isb_ifdrop = 5;
inline constexpr std::uint8_t microseconds = 6; // if_tsresol
} // namespace option

// -------------------------------------------------------- interfaces

enum Interface : std::uint16_t {
    usb_interface,
    libusb_interface,
    serial_interface,
    exports_interface,
    log_interface,
    pause_interface,
    capture_interface,
    interface_count
};

struct InterfaceDescription {
    std::uint16_t link_type;
    const char *name;
    const char *description;
};

inline constexpr std::uint16_t link_usbpcap = 249;
// LINKTYPE_USER2 (149) is skipped: Wireshark dissects it as PKTAP.
inline constexpr InterfaceDescription interfaces[interface_count] = {
    {link_usbpcap, "usb", "the board's bulk and interrupt transfers (USBPcap)"},
    {147, "libusb", "kivio: libusb calls, their arguments and results"},
    {148, "extio-serial", "kivio: operations of the EXTIO serial transport"},
    {150, "exports", "kivio: export calls, on entry and on return"},
    {151, "log", "kivio: log lines: sink, tag, format, text"},
    {152, "pause", "kivio: pauses"},
    {153, "capture", "kivio: the capture's start and end"},
};

// A record is at most this long; the ring's places hold one each.
inline constexpr std::size_t record_capacity = 496;

// ------------------------------------------------- the common header

namespace header {
inline constexpr std::size_t kind = 0;
inline constexpr std::size_t detail = 1;
inline constexpr std::size_t reserved = 2;
inline constexpr std::size_t thread = 4;
inline constexpr std::size_t size = 8;
} // namespace header

inline void put_header(std::uint8_t *record, std::uint8_t kind, std::uint8_t detail, std::uint32_t thread)
{
    record[header::kind] = kind;
    record[header::detail] = detail;
    put16(record + header::reserved, 0);
    put32(record + header::thread, thread);
}

// ------------------------------------------------ interface 0: usb
//
// USBPcap's packet header (27 bytes, packed), then the data.
namespace usbpcap {
inline constexpr std::size_t header_length = 0; // u16: 27
inline constexpr std::size_t irp = 2;           // u64: the transfer's number
inline constexpr std::size_t status = 10;       // u32: USBD status
inline constexpr std::size_t function = 14;     // u16
inline constexpr std::size_t info = 16;         // u8, bit 0: completion
inline constexpr std::size_t bus = 17;          // u16
inline constexpr std::size_t device = 19;       // u16
inline constexpr std::size_t endpoint = 21;     // u8, bit 7: IN
inline constexpr std::size_t transfer = 22;     // u8
inline constexpr std::size_t data_length = 23;  // u32
inline constexpr std::size_t size = 27;

inline constexpr std::uint16_t bulk_or_interrupt_transfer = 0x0009;
inline constexpr std::uint8_t info_completion = 0x01;
inline constexpr std::uint8_t transfer_isochronous = 0;
inline constexpr std::uint8_t transfer_interrupt = 1;
inline constexpr std::uint8_t transfer_control = 2;
inline constexpr std::uint8_t transfer_bulk = 3;

inline constexpr std::uint32_t status_success = 0x00000000;
inline constexpr std::uint32_t status_timeout = 0xC0006000;
inline constexpr std::uint32_t status_stall = 0xC0000004;
inline constexpr std::uint32_t status_device_gone = 0xC0007000;
inline constexpr std::uint32_t status_buffer_overrun = 0xC000000C;
inline constexpr std::uint32_t status_request_failed = 0x80000500;
inline constexpr std::uint32_t status_canceled = 0xC0010000; // USBPcap's own captures: a request taken back
} // namespace usbpcap

// --------------------------------------------- interface 1: libusb
namespace libusb {
inline constexpr std::size_t handle = 8;  // u64
inline constexpr std::size_t result = 16; // i32
inline constexpr std::size_t arg0 = 20;   // u32
inline constexpr std::size_t arg1 = 24;
inline constexpr std::size_t arg2 = 28;
inline constexpr std::size_t irp = 32; // u64
inline constexpr std::size_t size = 40;

// A bus scan's entries follow, 8 bytes each.
namespace entry {
inline constexpr std::size_t vendor = 0;  // u16
inline constexpr std::size_t product = 2; // u16
inline constexpr std::size_t bus = 4;     // u16
inline constexpr std::size_t address = 6; // u8
inline constexpr std::size_t taken = 7;   // u8
inline constexpr std::size_t size = 8;
inline constexpr std::size_t limit = 48;
} // namespace entry

enum Call : std::uint8_t {
    init = 1,
    find_busses,
    find_devices,
    bus_scan,
    open,
    set_configuration,
    claim_interface,
    set_altinterface,
    reset,
    close,
    bulk_write,
    bulk_read,
    interrupt_read,
};
} // namespace libusb

// --------------------------------------- interface 2: extio-serial
namespace serial {
inline constexpr std::size_t result = 8; // i32
inline constexpr std::size_t asked = 12; // u32: bytes asked for
inline constexpr std::size_t baud = 16;  // u32
inline constexpr std::size_t data_bits = 20;
inline constexpr std::size_t parity = 21;
inline constexpr std::size_t stop_bits = 22;
inline constexpr std::size_t flow = 23;
inline constexpr std::size_t timeouts = 24;    // five u32
inline constexpr std::size_t name_length = 44; // u16
inline constexpr std::size_t data_length = 46; // u16
inline constexpr std::size_t size = 48;        // then the name, then the data
inline constexpr std::size_t name_limit = 64;

enum Op : std::uint8_t { change_port = 1, set_baud, set_timeouts, open, close, write, read, failure };

// The line of the port as a record shows it.
struct Line {
    std::uint32_t baud;
    std::uint8_t data_bits;
    std::uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stop_bits; // 1 one, 2 two, 3 one and a half
    std::uint8_t flow;      // 0 none, 1 XON/XOFF, 2 CTS toggle, 3 lines on
    std::uint32_t timeouts[5];
};
} // namespace serial

// -------------------------------------------- interface 3: exports
namespace exports {
inline constexpr std::size_t args = 8;    // four u64
inline constexpr std::size_t result = 40; // u64
inline constexpr std::size_t size = 48;
inline constexpr std::uint8_t entry = 0; // the detail
inline constexpr std::uint8_t exit = 1;

enum Export : std::uint8_t { set_loggers = 1, init, read_pad, set_lights_p3io, set_lights_extio, fini };
} // namespace exports

// ------------------------------------------------ interface 4: log
namespace log {
inline constexpr std::size_t flags = 8;       // u16
inline constexpr std::size_t tag_length = 10; // u16
inline constexpr std::size_t format_length = 12;
inline constexpr std::size_t text_length = 14;
inline constexpr std::size_t size = 16; // then tag, format, text
inline constexpr std::size_t tag_limit = 48;
inline constexpr std::size_t format_limit = 144;
inline constexpr std::size_t text_limit = 288;
inline constexpr std::uint16_t flag_no_sink = 1;
inline constexpr std::uint16_t flag_text_cut = 2;
inline constexpr std::uint16_t flag_tag_or_format_cut = 4;
inline constexpr std::uint8_t kind = 1;
// The sink, in the detail.
enum Sink : std::uint8_t { verbose, info, warning, error };
} // namespace log

// ---------------------------------------------- interface 5: pause
namespace pause {
inline constexpr std::size_t ms = 8; // u32
inline constexpr std::size_t size = 12;
inline constexpr std::uint8_t kind = 1;
// Where, in the detail.
enum Site : std::uint8_t { poll = 1, exchange, startup, pass_through };

// A driver lock taken (kind 2): detail says which, in the order the locks
// are made; 8: u32 flags, bit 0: taken by a try.
inline constexpr std::uint8_t lock_kind = 2;
inline constexpr std::size_t lock_flags = 8;
inline constexpr std::uint32_t taken_by_try = 1;
enum Lock : std::uint8_t { lamp_lock = 1, pad_lock, extio_lock, exchange_lock, override_lock };
} // namespace pause

// -------------------------------------------- interface 6: capture
namespace capture {
inline constexpr std::uint32_t version = 1;
enum Kind : std::uint8_t { start = 1, end = 2, settings = 3 };

namespace start_record {
inline constexpr std::size_t version = 8;    // u32
inline constexpr std::size_t slots = 12;     // u32
inline constexpr std::size_t slot_size = 16; // u32
inline constexpr std::size_t file = 20;             // u32: 1 the capture's first file, 2, 3, ... the next of its ring
inline constexpr std::size_t steady = 24;          // u64 µs
inline constexpr std::size_t system = 32;          // u64 µs since 1970
inline constexpr std::size_t platform_length = 40; // u16
inline constexpr std::size_t name_length = 42;     // u16
inline constexpr std::size_t size = 44;            // then the platform, then the name
} // namespace start_record

namespace end_record {
inline constexpr std::size_t written = 8;     // u64
inline constexpr std::size_t dropped = 16;    // u64
inline constexpr std::size_t dropped_on = 24; // u64 per interface
inline constexpr std::size_t turned_away = dropped_on + 8 * interface_count; // u64: calls the gate turned away
inline constexpr std::size_t size = turned_away + 8;
} // namespace end_record

// What the library took from its settings file at a detection: the four
// values as it stored them, or the board's defaults when no file was read.
namespace settings_record {
inline constexpr std::size_t flags = 8;         // u16
inline constexpr std::size_t lengths = 10;      // four u16, the values' lengths
inline constexpr std::size_t size = 18;         // then the four values
inline constexpr std::size_t value_limit = 100; // each is cut to this
inline constexpr std::uint16_t flag_from_file = 1;
inline constexpr std::uint16_t flag_cut = 2;
inline constexpr std::size_t value_count = 4;
} // namespace settings_record
} // namespace capture

} // namespace capture_format
