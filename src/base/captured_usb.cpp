// The libusb calls as the capture records them: each made, then its record
// (and a transfer's two USBPcap records around it) put in the ring.
#include "base/captured_usb.h"

#include <algorithm>

#include "base/capture_encode.h"

namespace capture::detail {

namespace cf = capture_format;
using encode::usb_call;

namespace {
std::uint32_t bus_of(const struct usb_device *device)
{
    return device->bus != nullptr ? static_cast<std::uint32_t>(device->bus->location) : 0;
}

template <typename Call>
int transfer(std::uint8_t call, usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout,
             Call libusb_call)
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
} // namespace

void usb_init()
{
    ::usb_init();
    usb_call(cf::libusb::init, nullptr, 0);
}

int usb_find_busses()
{
    const int result = ::usb_find_busses();
    usb_call(cf::libusb::find_busses, nullptr, result);
    return result;
}

int usb_find_devices()
{
    const int result = ::usb_find_devices();
    usb_call(cf::libusb::find_devices, nullptr, result);
    return result;
}

void bus_scan(unsigned vendor_id, unsigned product_id, const struct usb_device *taken)
{
    std::uint32_t seen = 0;
    for (usb_bus *bus = ::usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            ++seen;
    }
    encode::BusScan scan(vendor_id, product_id, taken != nullptr, seen);
    for (usb_bus *bus = ::usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            scan.device(device->descriptor.idVendor, device->descriptor.idProduct,
                        static_cast<std::uint16_t>(bus->location), device->devnum, device == taken);
    }
    scan.finish();
}

usb_dev_handle *usb_open(struct usb_device *device)
{
    usb_dev_handle *handle = ::usb_open(device);
    const std::uint32_t bus = bus_of(device);
    if (handle != nullptr)
        encode::board_opened(bus, device->devnum);
    usb_call(cf::libusb::open, handle, handle != nullptr ? 1 : 0, device->descriptor.idVendor,
             device->descriptor.idProduct, (bus & 0xFFFFFF) << 8 | device->devnum);
    return handle;
}

int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    const int result = ::usb_set_configuration(handle, configuration);
    usb_call(cf::libusb::set_configuration, handle, result, static_cast<std::uint32_t>(configuration));
    return result;
}

int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    const int result = ::usb_claim_interface(handle, interface);
    usb_call(cf::libusb::claim_interface, handle, result, static_cast<std::uint32_t>(interface));
    return result;
}

int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    const int result = ::usb_set_altinterface(handle, alternate);
    usb_call(cf::libusb::set_altinterface, handle, result, static_cast<std::uint32_t>(alternate));
    return result;
}

int usb_reset(usb_dev_handle *handle)
{
    const int result = ::usb_reset(handle);
    usb_call(cf::libusb::reset, handle, result);
    return result;
}

int usb_close(usb_dev_handle *handle)
{
    const int result = ::usb_close(handle);
    usb_call(cf::libusb::close, handle, result);
    return result;
}

int usb_bulk_write(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer(cf::libusb::bulk_write, handle, endpoint, bytes, size, timeout,
                    [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_bulk_write(h, e, b, s, t); });
}

int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer(cf::libusb::bulk_read, handle, endpoint, bytes, size, timeout,
                    [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_bulk_read(h, e, b, s, t); });
}

int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer(
        cf::libusb::interrupt_read, handle, endpoint, bytes, size, timeout,
        [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_interrupt_read(h, e, b, s, t); });
}

} // namespace capture::detail
