// The simulated cabinet on Windows: the same boards, attached beneath the
// stand-in libusb0.dll, which calls back into them for every usb_* call.
#include "cabinet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "control.h"
#include "descriptors.h"

namespace sim {

struct Cabinet::Slot {
    explicit Slot(const BoardConfig &config) : board(config) {}

    Board board;
    int device = -1;
    bool plugged = false;
};

namespace {
Board &board_of(void *context) { return static_cast<Cabinet::Slot *>(context)->board; }

const kivsim_device_ops board_ops = {
    [](void *c) { return board_of(c).open_refused() ? EACCES : 0; },
    [](void *c, int value) { return board_of(c).on_set_configuration(static_cast<unsigned>(value)); },
    [](void *c, int interface) { return board_of(c).on_claim_interface(static_cast<unsigned>(interface)); },
    [](void *c, int interface) {
        board_of(c).on_release_interface(static_cast<unsigned>(interface));
        return 0;
    },
    [](void *c, int interface, int alternate) {
        board_of(c).on_set_interface(static_cast<unsigned>(interface), static_cast<unsigned>(alternate));
        return 0;
    },
    [](void *c) {
        board_of(c).on_reset();
        return 0;
    },
    [](void *c, int, const unsigned char *bytes, int size) {
        return static_cast<int>(board_of(c).on_bulk_out(Bytes(bytes, bytes + size)));
    },
    [](void *c, int endpoint, unsigned char *buffer, int capacity) {
        auto data = board_of(c).take_in(static_cast<std::uint8_t>(endpoint), static_cast<std::size_t>(capacity));
        if (!data)
            return -1;
        // Never more than the buffer holds; the count may claim more (a board
        // told to over-report).
        std::copy_n(data->begin(), std::min(data->size(), static_cast<std::size_t>(capacity)), buffer);
        return static_cast<int>(data->size());
    },
    [](void *c, int endpoint) { board_of(c).on_in_started(static_cast<std::uint8_t>(endpoint)); },
};
} // namespace

Cabinet::Cabinet(Bus bus) : testbed_(nullptr)
{
    kivsim_reset(bus == Bus::WithRootHub ? 1 : 0);
    if (bus == Bus::None)
        return;
    const Bytes hub = root_hub_contents();
    if (kivsim_plug(hub.data(), hub.size(), nullptr, nullptr) < 0)
        throw std::runtime_error("the stand-in libusb0.dll refused the root hub");
}

Cabinet::~Cabinet()
{
    // Nothing may call into the boards once they are gone.
    kivsim_reset(1);
}

Board &Cabinet::plug(const BoardConfig &config)
{
    slots_.push_back(std::make_unique<Slot>(config));
    add_node(*slots_.back());
    return slots_.back()->board;
}

void Cabinet::add_node(Slot &slot)
{
    const Bytes contents = node_contents(slot.board.config(), slot.board.ids());
    slot.device = kivsim_plug(contents.data(), contents.size(), &board_ops, &slot);
    if (slot.device < 0)
        throw std::runtime_error("the stand-in libusb0.dll refused the board's descriptors");
    slot.plugged = true;
}

void Cabinet::unplug(Board &board)
{
    for (auto &slot : slots_) {
        if (&slot->board == &board && slot->plugged) {
            kivsim_unplug(slot->device);
            slot->plugged = false;
        }
    }
}

void Cabinet::replug(Board &board)
{
    for (auto &slot : slots_) {
        if (&slot->board == &board && !slot->plugged) {
            kivsim_replug(slot->device);
            slot->plugged = true;
        }
    }
}

std::vector<Board *> Cabinet::boards() const
{
    std::vector<Board *> all;
    for (const auto &slot : slots_)
        all.push_back(&slot->board);
    return all;
}

} // namespace sim
