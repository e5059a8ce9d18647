// Refusing usb_open: umockdev cannot fail an open, so the simulation stands
// in front of open() and refuses the opens that come from usb_open.
#pragma once

namespace sim {

class Board;

void open_fault_register(const char *node, Board *board);
void open_fault_unregister(const char *node);

} // namespace sim
