// The libusb calls of the library, under the names of the calls they make:
// each goes straight to libusb while no capture runs (one relaxed load), and
// is recorded while one does (docs/capture.md, interfaces 0 and 1).
#pragma once

#include "base/capture.h"
#include "platform/libusb.h"

namespace capture::detail {
// Each function here stands in for the libusb call rather than running beside it: the wrappers
// below call one or the other, so the call itself has to be made in here, and its result handed
// back unchanged.
void usb_init();
int usb_find_busses();
int usb_find_devices();
// The exception: no libusb call has this name, so there is nothing to make or return, only a
// record to write.
void bus_scan(unsigned vendor_id, unsigned product_id, const struct usb_device *taken);
usb_dev_handle *usb_open(struct usb_device *device);
int usb_set_configuration(usb_dev_handle *handle, int configuration);
int usb_claim_interface(usb_dev_handle *handle, int interface);
int usb_set_altinterface(usb_dev_handle *handle, int alternate);
int usb_reset(usb_dev_handle *handle);
int usb_close(usb_dev_handle *handle);
int usb_bulk_write(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout);
int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout);
int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout);
} // namespace capture::detail

namespace captured {
inline void usb_init()
{
    // on() is also true in state 2, after a write fault, so this branch must still reach libusb
    // when nothing can be recorded any more.
    if (capture::on()) [[unlikely]]
        return capture::detail::usb_init();
    ::usb_init();
}
// The leading :: matters in these wrappers: without it the name would find the wrapper itself and
// recurse without end.
inline int usb_find_busses() { return capture::on() ? capture::detail::usb_find_busses() : ::usb_find_busses(); }
inline int usb_find_devices() { return capture::on() ? capture::detail::usb_find_devices() : ::usb_find_devices(); }
// Records the walk of usb_get_busses() that looked for these ids.
inline void bus_scan(unsigned vendor_id, unsigned product_id, const struct usb_device *taken)
{
    // There is no other branch because the caller walks the bus list itself; with no capture this
    // does nothing.
    if (capture::on()) [[unlikely]]
        capture::detail::bus_scan(vendor_id, product_id, taken);
}
inline usb_dev_handle *usb_open(struct usb_device *device)
{
    // The state is read anew on each call, so a handle opened during a capture may later go
    // straight to ::usb_close, or the other way round. Both paths must therefore deal in the plain
    // libusb handle.
    return capture::on() ? capture::detail::usb_open(device) : ::usb_open(device);
}
inline int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    return capture::on() ? capture::detail::usb_set_configuration(handle, configuration)
                         : ::usb_set_configuration(handle, configuration);
}
inline int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    return capture::on() ? capture::detail::usb_claim_interface(handle, interface)
                         : ::usb_claim_interface(handle, interface);
}
inline int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    // No interface number is passed: libusb applies the alternate setting to the interface claimed
    // last on this handle, so the claim has to come first.
    return capture::on() ? capture::detail::usb_set_altinterface(handle, alternate)
                         : ::usb_set_altinterface(handle, alternate);
}
inline int usb_reset(usb_dev_handle *handle)
{
    // After a successful reset the handle no longer works; the device has to be found and opened
    // again.
    return capture::on() ? capture::detail::usb_reset(handle) : ::usb_reset(handle);
}
inline int usb_close(usb_dev_handle *handle)
{
    return capture::on() ? capture::detail::usb_close(handle) : ::usb_close(handle);
}
inline int usb_bulk_write(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    if (capture::on()) [[unlikely]]
        return capture::detail::usb_bulk_write(handle, endpoint, bytes, size, timeout);
    return ::usb_bulk_write(handle, endpoint, bytes, size, timeout);
}
inline int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    // A result of 0 or more is the byte count, which may be below size: if 12 comes back for a
    // size of 64, only bytes[0] to bytes[11] were filled. A negative result is an error.
    if (capture::on()) [[unlikely]]
        return capture::detail::usb_bulk_read(handle, endpoint, bytes, size, timeout);
    return ::usb_bulk_read(handle, endpoint, bytes, size, timeout);
}
inline int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    if (capture::on()) [[unlikely]]
        return capture::detail::usb_interrupt_read(handle, endpoint, bytes, size, timeout);
    return ::usb_interrupt_read(handle, endpoint, bytes, size, timeout);
}
} // namespace captured
