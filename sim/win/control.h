// The stand-in libusb0.dll's own interface, beside the usb_* calls: a test
// program plugs boards into the stand-in's one bus and answers, through
// these callbacks, what the library under test does to them.
//
// The stand-in exports these calls by name through its .def file; programs
// resolve them at run time (sim/win/cabinet.cpp), so that a program that
// simulates no cabinet imports nothing from libusb0.dll and also starts
// beside libusb-win32's own.
#pragma once

#include <cstddef>

extern "C" {

// Each returns 0 or an errno; take_in returns the bytes it put in buffer,
// or -1 while the board has nothing to hand back on that endpoint.
struct kivsim_device_ops {
    int (*open)(void *context);
    int (*set_configuration)(void *context, int value);
    int (*claim_interface)(void *context, int interface);
    int (*release_interface)(void *context, int interface);
    int (*set_altinterface)(void *context, int interface, int alternate);
    int (*reset)(void *context);
    // Returns how many of the bytes the board took, or -errno: the write fails.
    int (*bulk_write)(void *context, int endpoint, const unsigned char *bytes, int size);
    int (*take_in)(void *context, int endpoint, unsigned char *buffer, int capacity);
    // Told once as each read begins, before take_in is asked; an errno fails
    // the read at once.
    int (*in_started)(void *context, int endpoint);
    // Asked as each usb_find_devices begins: 1 to be on the bus for it, 0 to
    // be off it, -1 to stay as it is. May be null.
    int (*bus_scan)(void *context);
    // Asked next, while the device is on the bus: its descriptors now, put
    // in buffer, their length returned (-1: as plugged). Other ones than it
    // was plugged with make it another board in its place: the device is
    // pulled for good and the other put on the bus under a new number (which
    // kivsim_unplug and kivsim_replug reach through the old one). May be null.
    int (*descriptors)(void *context, unsigned char *buffer, int capacity);
};

// Starts afresh: every device gone, and one bus (or none, with_bus 0).
void kivsim_reset(int with_bus);
// Puts a device on the bus: its device descriptor followed by its whole
// configuration descriptor. ops may be null for a device nobody opens.
// Returns the device's number for the calls below, or -1.
int kivsim_plug(const unsigned char *descriptors, std::size_t length, const kivsim_device_ops *ops, void *context);
// Pulls the device: every transfer under way and every later call on a
// handle opened before fails with ENODEV, and the next scan misses it.
void kivsim_unplug(int device);
// Puts it back on the bus under the same number; only new opens reach it.
void kivsim_replug(int device);
}
