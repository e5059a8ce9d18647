// Telling the simulated cabinet when the library scans the bus: libusb reads
// the bus folder once per usb_find_devices, so the simulation stands in
// front of opendir() and lets the cabinet's boards come or go before the
// folder is read.
#pragma once

namespace sim {

class Cabinet;

void scan_watch_register(Cabinet *cabinet);
void scan_watch_unregister(Cabinet *cabinet);

} // namespace sim
