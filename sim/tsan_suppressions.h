// What ThreadSanitizer cannot follow, each with its reason: the text of
// __tsan_default_suppressions for every program that simulates a cabinet
// (sim/cabinet.cpp), and for the test menu, whose simulated cabinet is a part
// loaded after TSan has read its suppressions. The preload that every libusb
// call of the library passes through is deliberately not among them.
#pragma once

namespace sim {

inline constexpr const char *tsan_suppressions =
    // umockdev's worker thread and the testbed set-up, unplug and
    // teardown run in umockdev, GLib, GIO and GObject code, none of it
    // built for TSan: their reference counts and sockets synchronise in
    // ways it cannot see. The library itself never calls into them.
    "race:libumockdev.so\n"
    "race:libglib-2.0.so\n"
    "race:libgio-2.0.so\n"
    "race:libgobject-2.0.so\n"
    // Plugging and pulling a board makes the testbed create and remove
    // files on the test's thread, in umockdev and libudev code whose
    // opens TSan does not see; it then takes a descriptor number that
    // libusb's bus scan reused on another thread for a race on that
    // descriptor. Only the testbed side of such a report is named here.
    "race:sim::Cabinet::plug\n"
    "race:sim::Cabinet::unplug\n"
    "race:sim::Cabinet::replug\n"
    "race:sim::Cabinet::bus_scan_begins\n"
    // libusb 0.1 keeps the text of the last error in one global buffer
    // that every failing call rewrites, on whichever thread it fails; two
    // transfers failing at once (an unplug under load) race on it.
    "race:usb_error_str\n"
    // libusb's bus scan closes the folder it read, and the descriptor
    // number is one that the testbed opened and closed on another thread
    // through umockdev's preload, where TSan sees neither: it takes the
    // reuse for a race with that thread's last use. Seen in the test
    // menu, whose testbed lives on its main thread.
    "race:usb_os_find_busses\n"
    // The test menu's own walk of /sys for the board's bus address: the same
    // reuse of a descriptor number, seen from the menu's main thread.
    "race:testmenu::usb_place\n";

} // namespace sim
