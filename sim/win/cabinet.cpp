// The simulated cabinet on Windows: the same boards, attached beneath the
// stand-in libusb0.dll, which calls back into them for every usb_* call.
#include "cabinet.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN // without it, "interface" is a macro
#endif
#include <windows.h>

#include "control.h"
#include "descriptors.h"

namespace sim {

namespace {
// The stand-in's own calls, found in the libusb0.dll beside the program: the
// one the library under test loads by name, which the loader looks for in
// the program's folder first.
struct Control {
    decltype(&kivsim_reset) reset = nullptr;
    decltype(&kivsim_plug) plug = nullptr;
    decltype(&kivsim_unplug) unplug = nullptr;
    decltype(&kivsim_replug) replug = nullptr;
};

Control find_control()
{
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        throw std::runtime_error("cannot find the program's own folder (error " + std::to_string(GetLastError()) + ")");
    const std::filesystem::path path = std::filesystem::path(program).parent_path() / L"libusb0.dll";
    // Loaded for good: the library under test shares it and keeps pointers
    // into its records.
    const HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr)
        throw std::runtime_error(path.string() + " could not be loaded (error " + std::to_string(GetLastError()) +
                                 "); the simulated cabinet needs the stand-in libusb0.dll there");
    Control control;
    auto find = [&](auto &pointer, const char *name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
        if (pointer == nullptr)
            throw std::runtime_error(path.string() + " has no " + name +
                                     ": it is not the stand-in libusb0.dll that simulates the cabinet");
    };
    find(control.reset, "kivsim_reset");
    find(control.plug, "kivsim_plug");
    find(control.unplug, "kivsim_unplug");
    find(control.replug, "kivsim_replug");
    return control;
}

// Looked for once, when the first cabinet is built; a failure is thrown to
// that cabinet's builder and looked for again by the next.
const Control &control()
{
    static const Control found = find_control();
    return found;
}
} // namespace

struct Cabinet::Slot {
    explicit Slot(std::unique_ptr<Board> board) : board(std::move(board)) {}

    std::unique_ptr<Board> board;
    int device = -1;
    bool plugged = false;
};

namespace {
Board &board_of(void *context) { return *static_cast<Cabinet::Slot *>(context)->board; }

const kivsim_device_ops board_ops = {
    [](void *c) { return board_of(c).open_refused() ? EACCES : 0; },
    [](void *c, int value) { return board_of(c).on_set_configuration(static_cast<unsigned>(value)); },
    [](void *c, int interface) { return board_of(c).on_claim_interface(static_cast<unsigned>(interface)); },
    [](void *c, int interface) {
        board_of(c).on_release_interface(static_cast<unsigned>(interface));
        return 0;
    },
    [](void *c, int interface, int alternate) {
        return board_of(c).on_set_interface(static_cast<unsigned>(interface), static_cast<unsigned>(alternate));
    },
    [](void *c) { return board_of(c).on_reset(); },
    [](void *c, int endpoint, const unsigned char *bytes, int size) {
        return static_cast<int>(board_of(c).on_out_transfer(static_cast<std::uint8_t>(endpoint), Bytes(bytes, bytes + size)));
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
    [](void *c, int endpoint) { return board_of(c).on_in_started(static_cast<std::uint8_t>(endpoint)); },
    [](void *c) {
        const std::optional<bool> wanted = board_of(c).on_bus_scan();
        return wanted ? (*wanted ? 1 : 0) : -1;
    },
    // A board that has become another (a replayed capture's) is put on the
    // bus anew by the stand-in, as a real bus numbers a new device.
    [](void *c, unsigned char *buffer, int capacity) {
        const Bytes contents = board_of(c).descriptors();
        if (contents.size() > static_cast<std::size_t>(capacity))
            return -1;
        std::copy(contents.begin(), contents.end(), buffer);
        return static_cast<int>(contents.size());
    },
};
} // namespace

Cabinet::Cabinet(Bus bus) : testbed_(nullptr)
{
    control().reset(bus == Bus::WithRootHub ? 1 : 0);
    if (bus == Bus::None)
        return;
    const Bytes hub = root_hub_contents();
    if (control().plug(hub.data(), hub.size(), nullptr, nullptr) < 0)
        throw std::runtime_error("the stand-in libusb0.dll refused the root hub");
}

Cabinet::~Cabinet()
{
    // Nothing may call into the boards once they are gone.
    control().reset(1);
}

Board &Cabinet::plug(const BoardConfig &config) { return plug(std::make_unique<Board>(config)); }

Board &Cabinet::plug(std::unique_ptr<Board> board)
{
    std::lock_guard plugging(plug_mutex_);
    slots_.push_back(std::make_unique<Slot>(std::move(board)));
    add_node(*slots_.back());
    return *slots_.back()->board;
}

void Cabinet::add_node(Slot &slot)
{
    const Bytes contents = slot.board->descriptors();
    slot.device = control().plug(contents.data(), contents.size(), &board_ops, &slot);
    if (slot.device < 0)
        throw std::runtime_error("the stand-in libusb0.dll refused the board's descriptors");
    slot.plugged = true;
}

void Cabinet::unplug(Board &board)
{
    std::lock_guard plugging(plug_mutex_);
    for (auto &slot : slots_) {
        if (slot->board.get() == &board && slot->plugged) {
            control().unplug(slot->device);
            slot->plugged = false;
        }
    }
}

void Cabinet::replug(Board &board)
{
    std::lock_guard plugging(plug_mutex_);
    for (auto &slot : slots_) {
        if (slot->board.get() == &board && !slot->plugged) {
            control().replug(slot->device);
            slot->plugged = true;
        }
    }
}

// The stand-in asks each board itself as a scan begins (bus_scan above).
void Cabinet::bus_scan_begins() {}

std::vector<Board *> Cabinet::boards() const
{
    std::vector<Board *> all;
    for (const auto &slot : slots_)
        all.push_back(slot->board.get());
    return all;
}

} // namespace sim
