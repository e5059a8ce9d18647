// The capture's table of operations: each call handed to the table below
// it, and recorded (docs/capture.md): a libusb call on interface 1, a
// transfer with its two USBPcap records around it on interface 0, a serial
// operation on interface 2 (a failure as it throws), a pause on interface 5
// as it begins.
#include "base/captured_outside.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/capture.h"
#include "base/capture_encode.h"
#include "base/locks.h"

namespace capture {

namespace {
namespace cf = capture_format;
using encode::usb_call;

// The table the capture hands each call to; set before the capture's table
// goes in front, and kept while it is there.
const OutsideOps *below = &direct_outside;

std::uint32_t bus_of(const struct usb_device *device)
{
    return device->bus != nullptr ? static_cast<std::uint32_t>(device->bus->location) : 0;
}

template <typename Call, typename Bytes>
int transfer(std::uint8_t call, Call libusb_call, usb_dev_handle *handle, int endpoint, Bytes bytes, int size,
             int timeout)
{
    const bool in = (endpoint & 0x80) != 0;
    const std::uint8_t type =
        call == cf::libusb::interrupt_read ? cf::usbpcap::transfer_interrupt : cf::usbpcap::transfer_bulk;
    const std::uint64_t irp = encode::next_irp();
    encode::usbpcap(irp, cf::usbpcap::status_success, false, endpoint, type, bytes,
                    in || size < 0 ? 0 : static_cast<std::size_t>(size));
    const int result = libusb_call(handle, endpoint, bytes, size, timeout);
    const std::size_t got = in && result > 0 ? static_cast<std::size_t>(std::min(result, size)) : 0;
    encode::usbpcap(irp, encode::usbpcap_status(result), true, endpoint, type, bytes, got);
    usb_call(call, handle, result, static_cast<std::uint32_t>(endpoint), static_cast<std::uint32_t>(size),
             static_cast<std::uint32_t>(timeout), irp);
    return result;
}

void usb_init()
{
    below->usb_init();
    usb_call(cf::libusb::init, nullptr, 0);
}

int usb_find_busses()
{
    const int result = below->usb_find_busses();
    usb_call(cf::libusb::find_busses, nullptr, result);
    return result;
}

int usb_find_devices()
{
    const int result = below->usb_find_devices();
    usb_call(cf::libusb::find_devices, nullptr, result);
    return result;
}

struct usb_bus *usb_get_busses() { return below->usb_get_busses(); }

// The walk is one record: the ids sought, whether they were found, and
// every device the list held.
struct usb_device *usb_find_device(unsigned vendor_id, unsigned product_id)
{
    struct usb_device *taken = below->usb_find_device(vendor_id, product_id);
    std::uint32_t seen = 0;
    for (usb_bus *bus = below->usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            ++seen;
    }
    encode::BusScan scan(vendor_id, product_id, taken != nullptr, seen);
    for (usb_bus *bus = below->usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            scan.device(device->descriptor.idVendor, device->descriptor.idProduct,
                        static_cast<std::uint16_t>(bus->location), device->devnum, device == taken);
    }
    scan.finish();
    return taken;
}

usb_dev_handle *usb_open(struct usb_device *device)
{
    usb_dev_handle *handle = below->usb_open(device);
    const std::uint32_t bus = bus_of(device);
    if (handle != nullptr)
        encode::board_opened(bus, device->devnum);
    usb_call(cf::libusb::open, handle, handle != nullptr ? 1 : 0, device->descriptor.idVendor,
             device->descriptor.idProduct, (bus & 0xFFFFFF) << 8 | device->devnum);
    return handle;
}

int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    const int result = below->usb_set_configuration(handle, configuration);
    usb_call(cf::libusb::set_configuration, handle, result, static_cast<std::uint32_t>(configuration));
    return result;
}

int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    const int result = below->usb_claim_interface(handle, interface);
    usb_call(cf::libusb::claim_interface, handle, result, static_cast<std::uint32_t>(interface));
    return result;
}

int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    const int result = below->usb_set_altinterface(handle, alternate);
    usb_call(cf::libusb::set_altinterface, handle, result, static_cast<std::uint32_t>(alternate));
    return result;
}

int usb_reset(usb_dev_handle *handle)
{
    const int result = below->usb_reset(handle);
    usb_call(cf::libusb::reset, handle, result);
    return result;
}

int usb_close(usb_dev_handle *handle)
{
    const int result = below->usb_close(handle);
    usb_call(cf::libusb::close, handle, result);
    return result;
}

// Generic, so that each takes its bytes as the platform's libusb declares them.
constexpr decltype(OutsideOps::usb_bulk_write) usb_bulk_write = [](usb_dev_handle *handle, int endpoint, auto bytes,
                                                                   int size, int timeout) {
    return transfer(cf::libusb::bulk_write, below->usb_bulk_write, handle, endpoint, bytes, size, timeout);
};
constexpr decltype(OutsideOps::usb_bulk_read) usb_bulk_read = [](usb_dev_handle *handle, int endpoint, auto bytes,
                                                                 int size, int timeout) {
    return transfer(cf::libusb::bulk_read, below->usb_bulk_read, handle, endpoint, bytes, size, timeout);
};
constexpr decltype(OutsideOps::usb_interrupt_read) usb_interrupt_read = [](usb_dev_handle *handle, int endpoint,
                                                                           auto bytes, int size, int timeout) {
    return transfer(cf::libusb::interrupt_read, below->usb_interrupt_read, handle, endpoint, bytes, size, timeout);
};

char *usb_strerror() { return below->usb_strerror(); }

// The text of the failure being handled, for its record.
const char *failure_text() noexcept
{
    try {
        throw;
    } catch (const std::exception &failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

// One serial operation: on return with its result and the bytes it carried
// (a write's offered, a read's got), or as a failure when it throws, and the
// throw goes on.
template <typename Operation>
auto on_port(std::uint8_t op, const SerialPort &port, Operation operation, const void *data = nullptr,
             std::size_t size = 0)
{
    using Result = decltype(operation());
    try {
        if constexpr (std::is_void_v<Result>) {
            operation();
            const std::int32_t open = op == cf::serial::open && below->serial_is_open(port) ? 1 : 0;
            detail::serial(op, op, open, 0, port.line, port.name, nullptr, 0);
        } else {
            const Result result = operation();
            const std::size_t carried = op == cf::serial::read ? std::min<std::size_t>(result, size) : size;
            detail::serial(op, op, static_cast<std::int32_t>(result), static_cast<std::uint32_t>(size), port.line,
                           port.name, data, carried);
            return result;
        }
    } catch (...) {
        const char *text = failure_text();
        detail::serial(cf::serial::failure, op, 0, static_cast<std::uint32_t>(size), port.line, port.name, text,
                       std::strlen(text));
        throw;
    }
}

bool serial_is_open(const SerialPort &port) { return below->serial_is_open(port); }

void serial_change_port(const SerialPort &port)
{
    on_port(cf::serial::change_port, port, [&] { below->serial_change_port(port); });
}

void serial_set_baud(const SerialPort &port, std::uint32_t rate)
{
    on_port(cf::serial::set_baud, port, [&] { below->serial_set_baud(port, rate); });
}

void serial_set_timeouts(const SerialPort &port, const serial::PortTimeouts &limits)
{
    on_port(cf::serial::set_timeouts, port, [&] { below->serial_set_timeouts(port, limits); });
}

void serial_open(const SerialPort &port)
{
    on_port(cf::serial::open, port, [&] { below->serial_open(port); });
}

void serial_close(const SerialPort &port)
{
    on_port(cf::serial::close, port, [&] { below->serial_close(port); });
}

std::uint32_t serial_write(const SerialPort &port, const std::uint8_t *data, std::size_t size)
{
    return on_port(
        cf::serial::write, port, [&] { return below->serial_write(port, data, size); }, data, size);
}

std::uint32_t serial_read(const SerialPort &port, std::uint8_t *buffer, std::size_t size)
{
    return on_port(
        cf::serial::read, port, [&] { return below->serial_read(port, buffer, size); }, buffer, size);
}

void pause(std::uint8_t site, DWORD ms)
{
    detail::pause(site, ms);
    below->pause(site, ms);
}

void nap(DWORD ms) { below->nap(ms); }
// Which driver lock: the order the threads took each in is what a replay
// needs to take them in the same order.
std::uint8_t lock_number(const CRITICAL_SECTION *section)
{
    if (section == &lamp_lock)
        return cf::pause::lamp_lock;
    if (section == &pad_lock)
        return cf::pause::pad_lock;
    if (section == &extio_lock)
        return cf::pause::extio_lock;
    if (section == &exchange_lock)
        return cf::pause::exchange_lock;
    if (section == &override_lock)
        return cf::pause::override_lock;
    return 0;
}

void enter_section(CRITICAL_SECTION *section)
{
    below->enter_section(section);
    detail::lock_taken(lock_number(section), false);
}

bool try_enter_section(CRITICAL_SECTION *section)
{
    const bool taken = below->try_enter_section(section);
    if (taken)
        detail::lock_taken(lock_number(section), true);
    return taken;
}
void leave_section(CRITICAL_SECTION *section) { below->leave_section(section); }

constinit const OutsideOps captured_outside = {
    usb_init,
    usb_find_busses,
    usb_find_devices,
    usb_get_busses,
    usb_find_device,
    usb_open,
    usb_set_configuration,
    usb_claim_interface,
    usb_set_altinterface,
    usb_reset,
    usb_close,
    usb_bulk_write,
    usb_bulk_read,
    usb_interrupt_read,
    usb_strerror,
    serial_is_open,
    serial_change_port,
    serial_set_baud,
    serial_set_timeouts,
    serial_open,
    serial_close,
    serial_write,
    serial_read,
    pause,
    nap,
    enter_section,
    try_enter_section,
    leave_section,
};
} // namespace

void put_in_front()
{
    if (outside_ops.load(std::memory_order_relaxed) == &captured_outside)
        return;
    below = use_outside(&captured_outside);
}

void take_away()
{
    if (outside_ops.load(std::memory_order_relaxed) == &captured_outside)
        use_outside(below);
}

} // namespace capture
