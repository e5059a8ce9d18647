// The simulated bus as libusb sees it across cabinets in one process.
#include <gtest/gtest.h>

#include <usb.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "cabinet.h"

namespace {

using Ids = std::pair<std::uint16_t, std::uint16_t>;

// The vendor and product of every device libusb finds on bus 1 but the hub.
std::vector<Ids> boards_found()
{
    usb_find_busses();
    usb_find_devices();
    std::vector<Ids> found;
    for (usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next) {
            // Copied out: the descriptor is packed.
            const usb_device_descriptor descriptor = device->descriptor;
            if (descriptor.bDeviceClass != USB_CLASS_HUB)
                found.emplace_back(descriptor.idVendor, descriptor.idProduct);
        }
    }
    return found;
}

// libusb keeps what it read of a device for as long as its number stays on
// the bus: a board plugged into a later cabinet on a number that an earlier
// board had would show that board's descriptors.
TEST(SimulatedBus, ABoardInALaterCabinetShowsItsOwnDescriptors)
{
    for (sim::Model model : {sim::Model::P2IO, sim::Model::Dragon, sim::Model::Chimera, sim::Model::P2IO}) {
        SCOPED_TRACE(sim::name_of(model));
        sim::Cabinet cabinet;
        cabinet.plug(model);
        usb_init();
        const sim::UsbIds ids = sim::ids_of(model);
        EXPECT_EQ(boards_found(), (std::vector<Ids>{{ids.vendor, ids.product}}));
    }
}

} // namespace
