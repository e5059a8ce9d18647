// The USB connection to the board: the model table, finding, opening and
// closing, and the handle of the open board.
#pragma once

#include <atomic>
#include <cstdint>
#include <usb.h>

#include "host/host.h"

// Null while no board is open. Read without a lock by the lamp and EXTIO code.
extern std::atomic<usb_dev_handle *> usb_handle;

struct BoardId {
    BoardType type;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    const char *detected_message;
};

// In the order in which the models are tried.
inline constexpr BoardId board_ids[] = {
    {BoardType::Dragon, 0x1CCF, 0x8008, "Detected Dragon IO Board"},
    {BoardType::Chimera, 0x0000, 0x5731, "Detected Chimera IO Board"},
    {BoardType::P2IO, 0x0000, 0x7305, "Detected P2IO Board"},
};

struct usb_device *find_device(unsigned vendor_id, unsigned product_id);
bool open_board(unsigned vendor_id, unsigned product_id);
void close_board();
