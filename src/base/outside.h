// The library's one way to the world outside: each libusb call, each
// operation on the EXTIO serial port and each pause goes through this table
// of operations, as libusb's backends fill one table of their own. The
// direct table makes the calls; a capture puts its own table in front while
// it runs (base/captured_outside.cpp), which records each call and hands it
// to the table below. Nothing above base/ calls libusb, the serial port or
// Sleep but through here: the build checks it (src/CMakeLists.txt,
// kivio_seam_check).
//
// Unless a capture runs, an operation costs one relaxed load of the table
// and one indirect call; the libusb entries are libusb's own functions.
// The driver's locks are entered and left through it as well.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "COM/serial.h"
#include "format/capture_format.h"
#include "platform/libusb.h"
#include "platform/win32.h"

// The EXTIO port as its operations take it: the object, the name it is set
// up with, and the line its transport runs it at (what a record shows).
struct SerialPort {
    serial::Serial &port;
    const char *name;
    const capture_format::serial::Line &line;
};

struct OutsideOps {
    // libusb 0.1.
    decltype(&::usb_init) usb_init;
    decltype(&::usb_find_busses) usb_find_busses;
    decltype(&::usb_find_devices) usb_find_devices;
    decltype(&::usb_get_busses) usb_get_busses;
    // The first device on any bus with these ids (a walk of the list
    // usb_get_busses gives), or null.
    struct usb_device *(*usb_find_device)(unsigned vendor_id, unsigned product_id);
    decltype(&::usb_open) usb_open;
    decltype(&::usb_set_configuration) usb_set_configuration;
    decltype(&::usb_claim_interface) usb_claim_interface;
    decltype(&::usb_set_altinterface) usb_set_altinterface;
    decltype(&::usb_reset) usb_reset;
    decltype(&::usb_close) usb_close;
    decltype(&::usb_bulk_write) usb_bulk_write;
    decltype(&::usb_bulk_read) usb_bulk_read;
    decltype(&::usb_interrupt_read) usb_interrupt_read;
    decltype(&::usb_strerror) usb_strerror;

    // The serial port; failures are thrown as serial::Serial throws them.
    bool (*serial_is_open)(const SerialPort &port);
    void (*serial_change_port)(const SerialPort &port); // to port.name
    void (*serial_set_baud)(const SerialPort &port, std::uint32_t rate);
    void (*serial_set_timeouts)(const SerialPort &port, const serial::PortTimeouts &limits);
    void (*serial_open)(const SerialPort &port);
    void (*serial_close)(const SerialPort &port);
    std::uint32_t (*serial_write)(const SerialPort &port, const std::uint8_t *data, std::size_t size);
    std::uint32_t (*serial_read)(const SerialPort &port, std::uint8_t *buffer, std::size_t size);

    // A pause of ms milliseconds the protocol asks for; site says where, as
    // the caller numbers it (capture_format::pause).
    void (*pause)(std::uint8_t site, DWORD ms);
    // A nap of ms milliseconds while another thread finishes (the exports'
    // gate): no part of the protocol, and no capture records it.
    void (*nap)(DWORD ms);

    // The driver's five locks (base/locks.h): who waits for whom is the
    // world outside too, to a replay that keeps the recorded threads. The
    // capture records each one taken, never a leave.
    void (*enter_section)(CRITICAL_SECTION *section);
    bool (*try_enter_section)(CRITICAL_SECTION *section);
    void (*leave_section)(CRITICAL_SECTION *section);
};

// The table every operation goes through now.
extern std::atomic<const OutsideOps *> outside_ops;
inline const OutsideOps &outside() { return *outside_ops.load(std::memory_order_relaxed); }

// The table that makes the calls.
extern const OutsideOps direct_outside;

// Puts ops in front and returns the table it replaces, which ops hands its
// calls to. Only while no call is inside the library: kiv_io_init and
// kiv_io_fini, with the exports' gate closed, or a host before its first
// call.
const OutsideOps *use_outside(const OutsideOps *ops);
