#include "board/usb_link.h"

#include "base/outside.h"
#include "base/locks.h"
#include "base/log.h"

std::atomic<usb_dev_handle *> usb_handle{nullptr};

namespace {
constexpr const char *tag = log_tag;
} // namespace

bool open_board(unsigned vendor_id, unsigned product_id)
{
    close_board();

    const OutsideOps &usb = outside();
    if (usb.usb_find_busses() < 0) {
        log_to(log_warning, tag, "Libusb: usb_find_busses: %s", usb.usb_strerror());
        return false;
    }
    if (usb.usb_find_devices() < 0) {
        log_to(log_warning, tag, "Libusb: usb_find_devices: %s", usb.usb_strerror());
        return false;
    }
    struct usb_device *device = usb.usb_find_device(vendor_id, product_id);
    if (device == nullptr) {
        log_to(log_warning, tag, "Libusb: no match for %04x, %04x.", vendor_id, product_id);
        return false;
    }
    usb_dev_handle *handle = usb.usb_open(device);
    if (handle == nullptr) {
        log_to(log_warning, tag, "Libusb: usb_open: %s", usb.usb_strerror());
        return false;
    }
    usb_handle.store(handle);

    // A device that reported no configuration cannot be configured: treat it
    // as a refused configuration rather than read a descriptor that is not there.
    const usb_config_descriptor *config = device->config;
    if (config == nullptr || usb.usb_set_configuration(handle, config->bConfigurationValue) != 0) {
        log_to(log_warning, tag, "Libusb: usb_set_configuration: %s", usb.usb_strerror());
        close_board();
        return false;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        if (usb.usb_claim_interface(handle, i) != 0) {
            log_to(log_info, tag, "Libusb: usb_claim_interface(%i): %s", i, usb.usb_strerror());
            close_board();
            return false;
        }
    }
    return true;
}

void close_board()
{
    // The poll closes on its own thread: waiting for an exchange under way
    // keeps its transfers off a freed handle (pad_lock, then exchange_lock).
    SectionGuard exchange(exchange_lock);
    usb_dev_handle *handle = usb_handle.load();
    if (handle == nullptr)
        return;
    const OutsideOps &usb = outside();
    usb.usb_set_altinterface(handle, 0);
    usb.usb_reset(handle);
    usb.usb_close(handle);
    usb_handle.store(nullptr);
}
