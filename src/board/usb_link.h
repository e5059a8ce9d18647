// The USB connection to the board: opening and closing, and the handle of the
// open board. The models and their ids are the rows of board_ids.
#pragma once

#include <atomic>

#include "platform/libusb.h"

// Null while no board is open. Read without a lock by the lamp and EXTIO code.
extern std::atomic<usb_dev_handle *> usb_handle;

// Closes whatever is open, then finds, opens, configures and claims the
// board with these ids; true when it is ready.
bool open_board(unsigned vendor_id, unsigned product_id);
void close_board();
