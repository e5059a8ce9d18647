// libusb 0.1 as libusb-win32's libusb0.dll has it: the usual usb_* names
// with the plain C calling convention, and every structure packed to one
// byte, the bus and device records included. Written for this library from
// the layout facts we hold; the offsets below pin that layout down.
#pragma once

#include <cstddef>

#pragma pack(push, 1)

// The leading bytes follow the descriptor as the device sends it; extra and extralen are the
// library's own. Packing puts extra at offset 9, so it is not aligned: copy such fields out rather
// than passing their addresses on.
struct usb_endpoint_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    // Bit 7 is the direction and the low four bits the number: 0x81 is endpoint 1 towards the
    // host, 0x01 the same number away from it.
    unsigned char bEndpointAddress;
    unsigned char bmAttributes;
    unsigned short wMaxPacketSize;
    unsigned char bInterval;
    unsigned char bRefresh;
    unsigned char bSynchAddress;
    unsigned char *extra;
    int extralen;
};

struct usb_interface_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned char bInterfaceNumber;
    unsigned char bAlternateSetting;
    // The length of the endpoint array below; endpoint zero is not counted.
    unsigned char bNumEndpoints;
    unsigned char bInterfaceClass;
    unsigned char bInterfaceSubClass;
    unsigned char bInterfaceProtocol;
    unsigned char iInterface;
    struct usb_endpoint_descriptor *endpoint;
    unsigned char *extra;
    int extralen;
};

struct usb_interface {
    // An array of num_altsetting entries, one for each alternate setting of the same interface.
    struct usb_interface_descriptor *altsetting;
    int num_altsetting;
};

struct usb_config_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    // Counts the whole block the device returns, interface and endpoint descriptors included, not
    // just this record.
    unsigned short wTotalLength;
    unsigned char bNumInterfaces;
    unsigned char bConfigurationValue;
    unsigned char iConfiguration;
    unsigned char bmAttributes;
    // In units of 2 mA for devices up to high speed: 50 means 100 mA.
    unsigned char MaxPower;
    struct usb_interface *interface;
    unsigned char *extra;
    int extralen;
};

struct usb_device_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    // Binary-coded decimal: 0x0200 reads as 2.00.
    unsigned short bcdUSB;
    unsigned char bDeviceClass;
    unsigned char bDeviceSubClass;
    unsigned char bDeviceProtocol;
    unsigned char bMaxPacketSize0;
    unsigned short idVendor;
    unsigned short idProduct;
    unsigned short bcdDevice;
    unsigned char iManufacturer;
    unsigned char iProduct;
    unsigned char iSerialNumber;
    unsigned char bNumConfigurations;
};

// Declared ahead because devices and buses point at each other.
struct usb_bus;

struct usb_device {
    struct usb_device *next;
    struct usb_device *prev;
    char filename[512];
    struct usb_bus *bus;
    struct usb_device_descriptor descriptor;
    struct usb_config_descriptor *config;
    void *dev;
    unsigned char devnum;
    unsigned char num_children;
    struct usb_device **children;
};

struct usb_bus {
    struct usb_bus *next;
    struct usb_bus *prev;
    char dirname[512];
    struct usb_device *devices;
    // Four bytes on Windows even in 64-bit builds; an eight-byte long would shift root_dev.
    unsigned long location;
    struct usb_device *root_dev;
};

#pragma pack(pop)

// Opaque: only libusb0.dll looks inside.
struct usb_dev_handle;
typedef struct usb_dev_handle usb_dev_handle;

static_assert(sizeof(unsigned long) == 4, "Windows is LLP64 on both targets");
static_assert(sizeof(usb_device_descriptor) == 18);
static_assert(offsetof(usb_device_descriptor, idVendor) == 8);
static_assert(offsetof(usb_device_descriptor, idProduct) == 10);
static_assert(offsetof(usb_config_descriptor, bNumInterfaces) == 4);
static_assert(offsetof(usb_config_descriptor, bConfigurationValue) == 5);
// Nine bytes of descriptor come first. Without packing the pointer would move to 16 in a 64-bit
// build and to 12 in a 32-bit one.
static_assert(offsetof(usb_config_descriptor, interface) == 9);
#ifdef _WIN64
static_assert(sizeof(usb_config_descriptor) == 29);
static_assert(offsetof(usb_device, filename) == 16);
static_assert(offsetof(usb_device, bus) == 528);
static_assert(offsetof(usb_device, descriptor) == 536);
// The descriptor starts at 536 and takes 18 bytes, giving 554; natural alignment would round this
// up to 560.
static_assert(offsetof(usb_device, config) == 554);
static_assert(offsetof(usb_device, devnum) == 570);
static_assert(sizeof(usb_device) == 580);
static_assert(offsetof(usb_bus, devices) == 528);
static_assert(offsetof(usb_bus, location) == 536);
// 536 plus the four bytes of location.
static_assert(offsetof(usb_bus, root_dev) == 540);
static_assert(sizeof(usb_bus) == 548);
#else
// The same packed layout with 4-byte pointers.
static_assert(sizeof(usb_config_descriptor) == 21);
static_assert(offsetof(usb_device, filename) == 8);
static_assert(offsetof(usb_device, bus) == 520);
static_assert(offsetof(usb_device, descriptor) == 524);
static_assert(offsetof(usb_device, config) == 542);
// config at 542 and dev at 546 take four bytes each, giving 550.
static_assert(offsetof(usb_device, devnum) == 550);
static_assert(sizeof(usb_device) == 556);
static_assert(offsetof(usb_bus, devices) == 520);
static_assert(offsetof(usb_bus, location) == 524);
static_assert(offsetof(usb_bus, root_dev) == 528);
static_assert(sizeof(usb_bus) == 532);
#endif

extern "C" {
// Comes before the other calls. The bus search, then the device search, fill the lists that
// usb_get_busses returns.
void usb_init(void);
int usb_find_busses(void);
int usb_find_devices(void);
struct usb_bus *usb_get_busses(void);
usb_dev_handle *usb_open(struct usb_device *device);
int usb_close(usb_dev_handle *handle);
// Goes before claiming an interface, and bulk or interrupt transfers need that claim.
int usb_set_configuration(usb_dev_handle *handle, int configuration);
int usb_claim_interface(usb_dev_handle *handle, int interface);
int usb_release_interface(usb_dev_handle *handle, int interface);
// Takes no interface number: it acts on the interface claimed through this handle.
int usb_set_altinterface(usb_dev_handle *handle, int alternate);
// The device enumerates again afterwards, so it has to be searched for and opened anew.
int usb_reset(usb_dev_handle *handle);
// Returns the number of bytes moved, which may be less than size, or a negative value on failure;
// the timeout is in milliseconds.
int usb_bulk_write(usb_dev_handle *handle, int endpoint, const char *bytes, int size, int timeout);
int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout);
int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout);
char *usb_strerror(void);
}
