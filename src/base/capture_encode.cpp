#include "base/capture_encode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/capture.h"
#include "base/capture_ring.h"
#include "base/log.h"

namespace capture {

namespace cf = capture_format;

namespace encode {

namespace {
std::atomic<std::uint64_t> irps{1};
std::atomic<std::uint32_t> usb_bus{0};
std::atomic<std::uint32_t> usb_address{0};

// A place for a record, while the capture runs and the ring has room.
bool take_place(std::uint16_t on_interface, ring::Place &place)
{
    return state.load(std::memory_order_acquire) == running && ring::take(on_interface, place);
}

std::uint8_t *record_of(const ring::Place &place) { return place.slot->data; }

bool usb_call_fields(ring::Place &place, std::uint8_t call, const void *handle, int result, std::uint32_t arg0,
                     std::uint32_t arg1, std::uint32_t arg2, std::uint64_t irp)
{
    if (!take_place(cf::libusb_interface, place))
        return false;
    std::uint8_t *r = record_of(place);
    cf::put_header(r, call, 0, ring::thread_id());
    cf::put64(r + cf::libusb::handle, reinterpret_cast<std::uintptr_t>(handle));
    cf::put32(r + cf::libusb::result, static_cast<std::uint32_t>(result));
    cf::put32(r + cf::libusb::arg0, arg0);
    cf::put32(r + cf::libusb::arg1, arg1);
    cf::put32(r + cf::libusb::arg2, arg2);
    cf::put64(r + cf::libusb::irp, irp);
    return true;
}
} // namespace

void reset()
{
    irps.store(1, std::memory_order_relaxed);
    usb_bus.store(0, std::memory_order_relaxed);
    usb_address.store(0, std::memory_order_relaxed);
}

std::uint64_t next_irp() { return irps.fetch_add(1, std::memory_order_relaxed); }

void board_opened(std::uint32_t bus, std::uint32_t address)
{
    usb_bus.store(bus, std::memory_order_relaxed);
    usb_address.store(address, std::memory_order_relaxed);
}

std::uint32_t usbpcap_status(int result)
{
    if (result >= 0)
        return cf::usbpcap::status_success;
    switch (-result) {
    case ETIMEDOUT:
#ifdef _WIN32
    case 116: // libusb-win32's own ETIMEDOUT
#endif
        return cf::usbpcap::status_timeout;
    case EPIPE:
        return cf::usbpcap::status_stall;
    case ENODEV:
        return cf::usbpcap::status_device_gone;
    case EOVERFLOW:
        return cf::usbpcap::status_buffer_overrun;
    default:
        return cf::usbpcap::status_request_failed;
    }
}

void usbpcap(std::uint64_t irp, std::uint32_t status, bool completion, int endpoint, std::uint8_t transfer_type,
             const void *data, std::size_t size)
{
    ring::Place place;
    if (!take_place(cf::usb_interface, place))
        return;
    size = std::min(size, cf::record_capacity - cf::usbpcap::size);
    std::uint8_t *r = record_of(place);
    cf::put16(r + cf::usbpcap::header_length, cf::usbpcap::size);
    cf::put64(r + cf::usbpcap::irp, irp);
    cf::put32(r + cf::usbpcap::status, status);
    cf::put16(r + cf::usbpcap::function, cf::usbpcap::bulk_or_interrupt_transfer);
    r[cf::usbpcap::info] = completion ? cf::usbpcap::info_completion : 0;
    cf::put16(r + cf::usbpcap::bus, static_cast<std::uint16_t>(usb_bus.load(std::memory_order_relaxed)));
    cf::put16(r + cf::usbpcap::device, static_cast<std::uint16_t>(usb_address.load(std::memory_order_relaxed)));
    r[cf::usbpcap::endpoint] = static_cast<std::uint8_t>(endpoint);
    r[cf::usbpcap::transfer] = transfer_type;
    cf::put32(r + cf::usbpcap::data_length, static_cast<std::uint32_t>(size));
    if (size > 0)
        std::memcpy(r + cf::usbpcap::size, data, size);
    ring::publish(place, cf::usbpcap::size + size);
}

void usb_call(std::uint8_t call, const void *handle, int result, std::uint32_t arg0, std::uint32_t arg1,
              std::uint32_t arg2, std::uint64_t irp)
{
    ring::Place place;
    if (usb_call_fields(place, call, handle, result, arg0, arg1, arg2, irp))
        ring::publish(place, cf::libusb::size);
}

BusScan::BusScan(std::uint32_t vendor_id, std::uint32_t product_id, bool found, std::uint32_t seen)
{
    taken_place_ =
        usb_call_fields(place_, cf::libusb::bus_scan, nullptr, found ? 1 : 0, vendor_id, product_id, seen, 0);
}

void BusScan::device(std::uint16_t vendor, std::uint16_t product, std::uint16_t bus, std::uint8_t address, bool taken)
{
    if (!taken_place_ || entries_ == cf::libusb::entry::limit)
        return;
    std::uint8_t *e = place_.slot->data + cf::libusb::size + entries_ * cf::libusb::entry::size;
    cf::put16(e + cf::libusb::entry::vendor, vendor);
    cf::put16(e + cf::libusb::entry::product, product);
    cf::put16(e + cf::libusb::entry::bus, bus);
    e[cf::libusb::entry::address] = address;
    e[cf::libusb::entry::taken] = taken ? 1 : 0;
    ++entries_;
}

void BusScan::finish()
{
    if (taken_place_)
        ring::publish(place_, cf::libusb::size + entries_ * cf::libusb::entry::size);
}

std::size_t start_record(std::uint8_t *record, std::int64_t steady_origin, std::int64_t system_origin,
                         const char *platform, const char *path, std::uint32_t file)
{
    namespace s = cf::capture::start_record;
    cf::put_header(record, cf::capture::start, 0, ring::thread_id());
    cf::put32(record + s::version, cf::capture::version);
    cf::put32(record + s::slots, ring::slot_count);
    cf::put32(record + s::slot_size, sizeof(ring::Slot));
    cf::put32(record + s::file, file);
    cf::put64(record + s::steady, static_cast<std::uint64_t>(steady_origin));
    cf::put64(record + s::system, static_cast<std::uint64_t>(system_origin));
    const std::size_t platform_size = std::strlen(platform);
    const std::size_t name_size = std::min(std::strlen(path), cf::record_capacity - s::size - platform_size);
    cf::put16(record + s::platform_length, static_cast<std::uint16_t>(platform_size));
    cf::put16(record + s::name_length, static_cast<std::uint16_t>(name_size));
    std::memcpy(record + s::size, platform, platform_size);
    std::memcpy(record + s::size + platform_size, path, name_size);
    return s::size + platform_size + name_size;
}

std::size_t end_record(std::uint8_t *record, std::uint64_t written, const std::uint64_t *dropped_on,
                       std::uint64_t turned_away)
{
    namespace e = cf::capture::end_record;
    cf::put_header(record, cf::capture::end, 0, ring::thread_id());
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < cf::interface_count; ++i) {
        cf::put64(record + e::dropped_on + 8 * i, dropped_on[i]);
        dropped += dropped_on[i];
    }
    cf::put64(record + e::written, written);
    cf::put64(record + e::dropped, dropped);
    cf::put64(record + e::turned_away, turned_away);
    return e::size;
}

} // namespace encode

// --- the records the layers make --------------------------------------------

namespace detail {

void export_call(std::uint8_t which, bool returning, const std::uint64_t (&args)[4], std::uint64_t result)
{
    if (state.load(std::memory_order_relaxed) == faulted)
        report_fault();
    ring::Place place;
    if (!encode::take_place(cf::exports_interface, place))
        return;
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, which, returning ? cf::exports::exit : cf::exports::entry, ring::thread_id());
    for (std::size_t i = 0; i < 4; ++i)
        cf::put64(r + cf::exports::args + 8 * i, args[i]);
    cf::put64(r + cf::exports::result, returning ? result : 0);
    ring::publish(place, cf::exports::size);
}

void turned_away()
{
    if (state.load(std::memory_order_relaxed) == running)
        ring::count_turned_away();
}

void pause(std::uint8_t site, DWORD ms)
{
    ring::Place place;
    if (!encode::take_place(cf::pause_interface, place))
        return;
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, cf::pause::kind, site, ring::thread_id());
    cf::put32(r + cf::pause::ms, ms);
    ring::publish(place, cf::pause::size);
}

void lock_taken(std::uint8_t which, bool by_try)
{
    ring::Place place;
    if (!encode::take_place(cf::pause_interface, place))
        return;
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, cf::pause::lock_kind, which, ring::thread_id());
    cf::put32(r + cf::pause::lock_flags, by_try ? cf::pause::taken_by_try : 0);
    ring::publish(place, cf::pause::size);
}

namespace {
std::uint8_t sink_number(const void *sink)
{
    if (sink == &log_info)
        return cf::log::info;
    if (sink == &log_warning)
        return cf::log::warning;
    if (sink == &log_error)
        return cf::log::error;
    return cf::log::verbose;
}
} // namespace

void log_line(const void *sink, bool delivered, const char *tag, const char *format, ...)
{
    ring::Place place;
    if (!encode::take_place(cf::log_interface, place))
        return;
    // The text is made here, on the caller's thread: the arguments do not
    // outlive the call. The host's sink still formats its own.
    char text[cf::log::text_limit + 1];
    va_list args;
    va_start(args, format);
    const int made = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::size_t text_size = made < 0 ? 0 : std::min(static_cast<std::size_t>(made), cf::log::text_limit);
    const std::size_t tag_size = std::min(std::strlen(tag), cf::log::tag_limit);
    const std::size_t format_size = std::min(std::strlen(format), cf::log::format_limit);

    std::uint16_t flags = delivered ? 0 : cf::log::flag_no_sink;
    if (made < 0 || static_cast<std::size_t>(made) > cf::log::text_limit)
        flags |= cf::log::flag_text_cut;
    if (tag_size < std::strlen(tag) || format_size < std::strlen(format))
        flags |= cf::log::flag_tag_or_format_cut;
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, cf::log::kind, sink_number(sink), ring::thread_id());
    cf::put16(r + cf::log::flags, flags);
    cf::put16(r + cf::log::tag_length, static_cast<std::uint16_t>(tag_size));
    cf::put16(r + cf::log::format_length, static_cast<std::uint16_t>(format_size));
    cf::put16(r + cf::log::text_length, static_cast<std::uint16_t>(text_size));
    std::uint8_t *at = r + cf::log::size;
    std::memcpy(at, tag, tag_size);
    std::memcpy(at + tag_size, format, format_size);
    if (text_size > 0)
        std::memcpy(at + tag_size + format_size, text, text_size);
    ring::publish(place, cf::log::size + tag_size + format_size + text_size);
}

void settings(bool from_file, const char *const (&values)[4])
{
    namespace s = cf::capture::settings_record;
    ring::Place place;
    if (!encode::take_place(cf::capture_interface, place))
        return;
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, cf::capture::settings, 0, ring::thread_id());
    std::uint16_t flags = from_file ? s::flag_from_file : 0;
    std::size_t at = s::size;
    for (std::size_t i = 0; i < s::value_count; ++i) {
        const std::size_t length = std::strlen(values[i]);
        const std::size_t kept = std::min(length, s::value_limit);
        if (kept < length)
            flags |= s::flag_cut;
        cf::put16(r + s::lengths + 2 * i, static_cast<std::uint16_t>(kept));
        std::memcpy(r + at, values[i], kept);
        at += kept;
    }
    cf::put16(r + s::flags, flags);
    ring::publish(place, at);
}

void serial(std::uint8_t op, std::uint8_t failed, std::int32_t result, std::uint32_t size,
            const capture_format::serial::Line &line, const char *port, const void *data, std::size_t data_size)
{
    namespace s = cf::serial;
    ring::Place place;
    if (!encode::take_place(cf::serial_interface, place))
        return;
    const std::size_t name_size = std::min(std::strlen(port), s::name_limit);
    data_size = std::min(data_size, cf::record_capacity - s::size - name_size);
    std::uint8_t *r = encode::record_of(place);
    cf::put_header(r, op, op == s::failure ? failed : 0, ring::thread_id());
    cf::put32(r + s::result, static_cast<std::uint32_t>(result));
    cf::put32(r + s::asked, size);
    cf::put32(r + s::baud, line.baud);
    r[s::data_bits] = line.data_bits;
    r[s::parity] = line.parity;
    r[s::stop_bits] = line.stop_bits;
    r[s::flow] = line.flow;
    for (std::size_t i = 0; i < 5; ++i)
        cf::put32(r + s::timeouts + 4 * i, line.timeouts[i]);
    cf::put16(r + s::name_length, static_cast<std::uint16_t>(name_size));
    cf::put16(r + s::data_length, static_cast<std::uint16_t>(data_size));
    std::memcpy(r + s::size, port, name_size);
    if (data_size > 0)
        std::memcpy(r + s::size + name_size, data, data_size);
    ring::publish(place, s::size + name_size + data_size);
}

} // namespace detail
} // namespace capture
