// Refusing usb_open: libusb opens a board's node both to scan the bus and to
// open the board, and umockdev cannot fail an open, so the simulation stands
// in front of open() and refuses the one that opens the board.
#pragma once

namespace sim {

class Board;

void open_fault_register(const char *node, Board *board);
void open_fault_unregister(const char *node);
// A bus scan has just asked the node for its device number.
void open_fault_scanned(const char *node);

} // namespace sim
