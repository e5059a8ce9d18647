// A stand-in for libusb-win32's libusb0.dll: the usb_* calls of libusb 0.1,
// served from the boards a test program plugs in through control.h. It keeps
// the bus, the device records and the open handles; the boards' behaviour
// lives in the program, behind the callbacks.
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/libusb_abi.h"
#include "platform/win32.h"

struct Device {
    usb_device record{};
    usb_config_descriptor config{};
    std::vector<usb_interface> interfaces;
    std::vector<std::vector<usb_interface_descriptor>> settings; // one list per interface
    std::vector<std::vector<usb_endpoint_descriptor>> endpoints; // one list per setting, in order
    kivsim_device_ops ops{};
    bool has_ops = false;
    void *context = nullptr;
    bool plugged = false;
    bool listed = false;
    bool retired = false; // dropped by kivsim_reset or replaced: never plugged again
    // Raised at every unplug: a handle opened before then stays dead.
    unsigned generation = 0;
    std::vector<unsigned char> contents; // the descriptors it was plugged with
    Device *successor = nullptr;         // the other board put in its place
};

// A handle is good only while its generation equals the device's. The bare pointer stays valid
// because entries of devices are never erased.
struct usb_dev_handle {
    Device *device;
    unsigned generation;
    int interface = -1; // the last interface claimed
};

namespace {

// Not recursive: a board callback runs with this held, so it must not call back into a usb_* or
// kivsim_* function that takes it.
std::mutex mutex; // guards everything below and every call into a board
// A device's number is its index here, which is why a reset retires entries instead of removing
// them.
std::deque<std::unique_ptr<Device>> devices;
bool bus_present = true;
// Copied from bus_present by usb_find_busses; until that call, a device scan lists nothing.
bool busses_found = false;
usb_bus bus{};

// One text per thread, so a failure on one thread does not overwrite what another is about to
// read. A call that succeeds leaves the old text in place.
thread_local char last_error[256] = "";

// The text usb_strerror hands back names the stand-in, so that a log line
// never passes for one of the real libusb0.dll.
int fail(int error)
{
    std::snprintf(last_error, sizeof last_error, "libusb0 stand-in: %s", std::strerror(error));
    // Callers pass a positive errno and return this result as it is, the negative form that libusb
    // 0.1 callers expect.
    return -error;
}

// Low byte first, as USB descriptors store it: 0x34 0x12 reads as 0x1234.
unsigned read16(const unsigned char *bytes) { return bytes[0] | bytes[1] << 8; }

// Fills the device's records from its descriptors; false if they are cut short.
bool parse(Device &device, const unsigned char *bytes, std::size_t length)
{
    // A device descriptor is 18 bytes long, and the configuration descriptor has to follow it
    // directly.
    if (length < 18)
        return false;
    usb_device_descriptor &d = device.record.descriptor;
    d.bLength = bytes[0];
    d.bDescriptorType = bytes[1];
    d.bcdUSB = static_cast<unsigned short>(read16(bytes + 2));
    d.bDeviceClass = bytes[4];
    d.bDeviceSubClass = bytes[5];
    d.bDeviceProtocol = bytes[6];
    d.bMaxPacketSize0 = bytes[7];
    d.idVendor = static_cast<unsigned short>(read16(bytes + 8));
    d.idProduct = static_cast<unsigned short>(read16(bytes + 10));
    d.bcdDevice = static_cast<unsigned short>(read16(bytes + 12));
    d.iManufacturer = bytes[14];
    d.iProduct = bytes[15];
    d.iSerialNumber = bytes[16];
    d.bNumConfigurations = bytes[17];
    // A device without configurations is accepted, with record.config left null.
    if (d.bNumConfigurations == 0)
        return true;

    std::size_t at = 18;
    if (length < at + 9)
        return false;
    usb_config_descriptor &c = device.config;
    c.bLength = bytes[at];
    c.bDescriptorType = bytes[at + 1];
    c.wTotalLength = static_cast<unsigned short>(read16(bytes + at + 2));
    c.bNumInterfaces = bytes[at + 4];
    c.bConfigurationValue = bytes[at + 5];
    c.iConfiguration = bytes[at + 6];
    c.bmAttributes = bytes[at + 7];
    c.MaxPower = bytes[at + 8];
    // Steps by the length the descriptor itself states, so a configuration header longer than 9
    // bytes is passed over whole.
    at += bytes[at];
    // Each descriptor starts with its length and type. The walk ends at a length below 2, which
    // could otherwise keep it in place for ever, or at a descriptor that runs past the end; what
    // was read up to there is kept, and parse still succeeds.
    while (at + 2 <= length && bytes[at] >= 2 && at + bytes[at] <= length) {
        const unsigned char *b = bytes + at;
        if (b[1] == 0x04 && b[0] >= 9) {
            // Lists are indexed by interface number, and a gap leaves an empty list: if the first
            // interface seen is number 2, settings grows to 3 with entries 0 and 1 empty.
            if (device.settings.size() <= b[2])
                device.settings.resize(b[2] + 1u);
            usb_interface_descriptor s{};
            s.bLength = b[0];
            s.bDescriptorType = b[1];
            s.bInterfaceNumber = b[2];
            s.bAlternateSetting = b[3];
            s.bNumEndpoints = b[4];
            s.bInterfaceClass = b[5];
            s.bInterfaceSubClass = b[6];
            s.bInterfaceProtocol = b[7];
            s.iInterface = b[8];
            device.settings[b[2]].push_back(s);
            // Opens a fresh endpoint list for this setting; the endpoint descriptors that follow
            // go to the last list, and one that comes before any interface is skipped.
            device.endpoints.emplace_back();
        } else if (b[1] == 0x05 && b[0] >= 7 && !device.endpoints.empty()) {
            usb_endpoint_descriptor e{};
            e.bLength = b[0];
            e.bDescriptorType = b[1];
            e.bEndpointAddress = b[2];
            e.bmAttributes = b[3];
            e.wMaxPacketSize = static_cast<unsigned short>(read16(b + 4));
            e.bInterval = b[6];
            device.endpoints.back().push_back(e);
        }
        // Descriptors of other types, such as class-specific ones, are stepped over here unread.
        at += b[0];
    }
    // Wire the pointers once every list has its final size.
    std::size_t setting_index = 0;
    device.interfaces.resize(device.settings.size());
    for (std::size_t i = 0; i < device.settings.size(); ++i) {
        for (usb_interface_descriptor &s : device.settings[i]) {
            std::vector<usb_endpoint_descriptor> &list = device.endpoints[setting_index++];
            s.endpoint = list.empty() ? nullptr : list.data();
        }
        device.interfaces[i].altsetting = device.settings[i].empty() ? nullptr : device.settings[i].data();
        device.interfaces[i].num_altsetting = static_cast<int>(device.settings[i].size());
    }
    c.interface = device.interfaces.empty() ? nullptr : device.interfaces.data();
    device.record.config = &device.config;
    return true;
}

// Numbers a device and puts it on the bus.
int add_locked(std::unique_ptr<Device> device)
{
    device->record.devnum = static_cast<unsigned char>(devices.size() + 1);
    std::snprintf(device->record.filename, sizeof device->record.filename, "kivsim-%03zu", devices.size() + 1);
    devices.push_back(std::move(device));
    return static_cast<int>(devices.size() - 1);
}

// A plugged device whose board says other descriptors: the other board, to
// be put on the bus in its place, or null.
std::unique_ptr<Device> other_in_place_locked(Device &device)
{
    if (device.ops.descriptors == nullptr || !device.plugged)
        return nullptr;
    unsigned char now[4096];
    const int length = device.ops.descriptors(device.context, now, static_cast<int>(sizeof now));
    if (length < 0 || std::vector<unsigned char>(now, now + length) == device.contents)
        return nullptr;
    auto other = std::make_unique<Device>();
    if (!parse(*other, now, static_cast<std::size_t>(length)))
        return nullptr;
    other->contents.assign(now, now + length);
    other->ops = device.ops;
    other->has_ops = true;
    other->context = device.context;
    other->plugged = true;
    device.plugged = false;
    device.retired = true;
    ++device.generation;
    device.successor = other.get();
    return other;
}

// The device a number names now: the last board put in its place.
Device *latest_locked(int number)
{
    if (number < 0 || static_cast<std::size_t>(number) >= devices.size())
        return nullptr;
    Device *device = devices[static_cast<std::size_t>(number)].get();
    while (device->successor != nullptr)
        device = device->successor;
    return device;
}

// The handle's device, if it is still the one that was opened.
Device *live(usb_dev_handle *handle)
{
    Device *device = handle->device;
    // For example, a handle opened at generation 0 dies when an unplug raises the device to 1. A
    // replug sets plugged again but leaves the generation at 1, so the old handle stays dead and a
    // new open is needed.
    return device->plugged && device->generation == handle->generation ? device : nullptr;
}

// Runs one board call on a handle: ENODEV once the device is gone.
template <typename Call>
int on_device(usb_dev_handle *handle, Call call)
{
    // Held across the board call, so the device cannot be pulled between the check and the
    // callback. The call returns a positive errno or 0, and the caller gets it negated.
    std::lock_guard lock(mutex);
    Device *device = live(handle);
    if (device == nullptr || !device->has_ops)
        return fail(ENODEV);
    const int error = call(*device);
    return error == 0 ? 0 : fail(error);
}

// Serves both kinds of read by polling: announce the read once, then ask take_in until it has
// data, the device goes or the time runs out. A result of 0 is a finished, empty transfer; only a
// negative one means keep waiting.
int transfer_in(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout > 0 ? timeout : 0);
    {
        std::lock_guard lock(mutex);
        Device *device = live(handle);
        if (device == nullptr || !device->has_ops)
            return fail(ENODEV);
        if (const int error = device->ops.in_started(device->context, endpoint & 0xFF); error != 0)
            return fail(error);
    }
    for (;;) {
        {
            // Locked afresh for each try and released for the sleep, so that other threads can
            // write, feed the board or unplug it while a read waits. For the same reason the
            // handle is checked again every time.
            std::lock_guard lock(mutex);
            Device *device = live(handle);
            if (device == nullptr || !device->has_ops)
                return fail(ENODEV);
            const int n =
                device->ops.take_in(device->context, endpoint & 0xFF, reinterpret_cast<unsigned char *>(bytes), size);
            if (n >= 0)
                return n;
        }
        // Looked at after take_in, so data that is ready wins over a deadline that has passed. A
        // timeout of zero or less waits without limit.
        if (timeout > 0 && GetTickCount64() >= deadline)
            return fail(ETIMEDOUT);
        Sleep(1);
    }
}

} // namespace

extern "C" {

void usb_init(void) {}

int usb_find_busses(void)
{
    std::lock_guard lock(mutex);
    // Reports a change against the previous call: after a reset with a bus, the first call returns
    // 1 and the next 0.
    const bool changed = busses_found != bus_present;
    busses_found = bus_present;
    if (busses_found)
        std::snprintf(bus.dirname, sizeof bus.dirname, "bus-0");
    return changed ? 1 : 0;
}

int usb_find_devices(void)
{
    std::lock_guard lock(mutex);
    // A board may come or go for this scan, as it did when it was recorded.
    for (auto &device : devices) {
        if (!device->has_ops || device->ops.bus_scan == nullptr || device->retired)
            continue;
        const int wanted = device->ops.bus_scan(device->context);
        if (wanted == 0 && device->plugged) {
            device->plugged = false;
            ++device->generation;
        } else if (wanted == 1) {
            device->plugged = true;
        }
    }
    std::vector<std::unique_ptr<Device>> others;
    for (auto &device : devices) {
        if (device->has_ops && !device->retired)
            if (auto other = other_in_place_locked(*device))
                others.push_back(std::move(other));
    }
    for (auto &other : others)
        add_locked(std::move(other));
    int changes = 0;
    usb_device *last = nullptr;
    bus.devices = nullptr;
    for (auto &device : devices) {
        const bool present = busses_found && device->plugged;
        changes += present != device->listed ? 1 : 0;
        device->listed = present;
        if (!present)
            continue;
        device->record.prev = last;
        device->record.next = nullptr;
        device->record.bus = &bus;
        if (last != nullptr)
            last->next = &device->record;
        else
            bus.devices = &device->record;
        last = &device->record;
    }
    bus.root_dev = bus.devices;
    return changes;
}

struct usb_bus *usb_get_busses(void)
{
    std::lock_guard lock(mutex);
    return busses_found ? &bus : nullptr;
}

usb_dev_handle *usb_open(struct usb_device *record)
{
    std::lock_guard lock(mutex);
    for (auto &device : devices) {
        // Matched by address only. A record kept from before a reset is therefore still recognised
        // and refused with ENODEV, while a pointer that belongs to no device gives ENOENT.
        if (&device->record != record)
            continue;
        if (!device->plugged || !device->has_ops) {
            fail(ENODEV);
            return nullptr;
        }
        if (const int error = device->ops.open(device->context); error != 0) {
            fail(error);
            return nullptr;
        }
        // Carries the generation of this moment, which live compares later. The caller owns the
        // handle and gives it back through usb_close.
        return new usb_dev_handle{device.get(), device->generation};
    }
    fail(ENOENT);
    return nullptr;
}

int usb_close(usb_dev_handle *handle)
{
    // Frees the handle alone: no board callback runs, and the device record stays.
    delete handle;
    return 0;
}

int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    return on_device(handle, [&](Device &d) { return d.ops.set_configuration(d.context, configuration); });
}

int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    return on_device(handle, [&](Device &d) {
        const int error = d.ops.claim_interface(d.context, interface);
        // Remembered only once the board has agreed, because usb_set_altinterface is given no
        // interface number and takes it from here.
        if (error == 0)
            handle->interface = interface;
        return error;
    });
}

int usb_release_interface(usb_dev_handle *handle, int interface)
{
    return on_device(handle, [&](Device &d) {
        const int error = d.ops.release_interface(d.context, interface);
        // Releasing some other interface leaves the remembered one standing.
        if (error == 0 && handle->interface == interface)
            handle->interface = -1;
        return error;
    });
}

int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    return on_device(handle, [&](Device &d) {
        // The alternate setting belongs to the claimed interface.
        return handle->interface < 0 ? EINVAL : d.ops.set_altinterface(d.context, handle->interface, alternate);
    });
}

int usb_reset(usb_dev_handle *handle)
{
    return on_device(handle, [&](Device &d) { return d.ops.reset(d.context); });
}

// The timeout goes unused, because the callback takes the bytes before it returns.
int usb_bulk_write(usb_dev_handle *handle, int endpoint, const char *bytes, int size, int)
{
    std::lock_guard lock(mutex);
    Device *device = live(handle);
    if (device == nullptr || !device->has_ops)
        return fail(ENODEV);
    if (size < 0)
        return fail(EINVAL);
    const int taken = device->ops.bulk_write(device->context, endpoint & 0xFF,
                                             reinterpret_cast<const unsigned char *>(bytes), size);
    // A negative result is already -errno, so it is turned positive for fail, which negates it
    // again. A count below size is passed on as a short write.
    return taken < 0 ? fail(-taken) : taken;
}

int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer_in(handle, endpoint, bytes, size, timeout);
}

int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer_in(handle, endpoint, bytes, size, timeout);
}

char *usb_strerror(void) { return last_error; }

void kivsim_reset(int with_bus)
{
    std::lock_guard lock(mutex);
    // Records stay allocated: a handle or a scan result may still point at one.
    for (auto &device : devices) {
        // Clearing has_ops cuts every path to the callbacks, so the program may destroy its boards
        // after this returns. The raised generation kills open handles as well.
        device->plugged = false;
        device->retired = true;
        device->has_ops = false;
        ++device->generation;
    }
    bus_present = with_bus != 0;
    busses_found = false;
    bus.devices = nullptr;
    bus.root_dev = nullptr;
}

int kivsim_plug(const unsigned char *descriptors, std::size_t length, const kivsim_device_ops *ops, void *context)
{
    auto device = std::make_unique<Device>();
    if (!parse(*device, descriptors, length))
        return -1;
    device->contents.assign(descriptors, descriptors + length);
    std::lock_guard lock(mutex);
    device->has_ops = ops != nullptr;
    if (ops != nullptr)
        device->ops = *ops;
    device->context = context;
    device->plugged = true;
    return add_locked(std::move(device));
}

void kivsim_unplug(int number)
{
    std::lock_guard lock(mutex);
    Device *device = latest_locked(number);
    if (device == nullptr)
        return;
    if (device->plugged)
        ++device->generation;
    device->plugged = false;
}

void kivsim_replug(int number)
{
    std::lock_guard lock(mutex);
    Device *device = latest_locked(number);
    if (device != nullptr && !device->retired)
        device->plugged = true;
}

} // extern "C"
