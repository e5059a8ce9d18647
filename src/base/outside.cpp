#include "base/outside.h"

#include <string>

#include "platform/thread_safety.h"

namespace {
struct usb_device *find_device(unsigned vendor_id, unsigned product_id)
{
    for (usb_bus *bus = ::usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next) {
            if (device->descriptor.idVendor == vendor_id && device->descriptor.idProduct == product_id)
                return device;
        }
    }
    return nullptr;
}

bool serial_is_open(const SerialPort &port) { return port.port.isPortOpen(); }
void serial_change_port(const SerialPort &port) { port.port.changePort(port.name); }
void serial_set_baud(const SerialPort &port, std::uint32_t rate) { port.port.changeBaudRate(rate); }
void serial_set_timeouts(const SerialPort &port, const serial::PortTimeouts &limits)
{
    port.port.changeTimeouts(limits);
}
void serial_open(const SerialPort &port) { port.port.openPort(); }
void serial_close(const SerialPort &port) { port.port.closePort(); }
std::uint32_t serial_write(const SerialPort &port, const std::uint8_t *data, std::size_t size)
{
    return port.port.write(data, size);
}
std::uint32_t serial_read(const SerialPort &port, std::uint8_t *buffer, std::size_t size)
{
    return port.port.read(buffer, size);
}

void pause(std::uint8_t, DWORD ms) { Sleep(ms); }
void nap(DWORD ms) { Sleep(ms); }
// Escapes: each enters or leaves for its caller, which says so (base/locks.h).
void enter_section(CRITICAL_SECTION *section) NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(section); }
bool try_enter_section(CRITICAL_SECTION *section) NO_THREAD_SAFETY_ANALYSIS
{
    return TryEnterCriticalSection(section) != 0;
}
void leave_section(CRITICAL_SECTION *section) NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(section); }
} // namespace

constinit const OutsideOps direct_outside = {
    ::usb_init,
    ::usb_find_busses,
    ::usb_find_devices,
    ::usb_get_busses,
    find_device,
    ::usb_open,
    ::usb_set_configuration,
    ::usb_claim_interface,
    ::usb_set_altinterface,
    ::usb_reset,
    ::usb_close,
    ::usb_bulk_write,
    ::usb_bulk_read,
    ::usb_interrupt_read,
    ::usb_strerror,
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

constinit std::atomic<const OutsideOps *> outside_ops{&direct_outside};

const OutsideOps *use_outside(const OutsideOps *ops) { return outside_ops.exchange(ops, std::memory_order_acq_rel); }
