// The simulated cabinet: boards on a USB bus that the real libusb reaches
// through umockdev. Create it before the library first calls usb_init().
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "board.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

class Cabinet {
public:
    enum class Bus {
        WithRootHub, // bus 1 with its root hub: what any machine with USB has
        None,        // no USB bus at all
    };
    explicit Cabinet(Bus bus = Bus::WithRootHub);
    ~Cabinet();
    Cabinet(const Cabinet &) = delete;
    Cabinet &operator=(const Cabinet &) = delete;

    // Plugs a board into the next free port of bus 1 and returns it.
    Board &plug(const BoardConfig &config);
    // Plugs in a board of another kind (one that answers from a capture).
    Board &plug(std::unique_ptr<Board> board);
    Board &plug(Model model)
    {
        BoardConfig config;
        config.model = model;
        return plug(config);
    }

    // Pulls the board: calls on its open handles fail with ENODEV and the
    // next bus scan no longer finds it. replug puts it back on the same node,
    // or under a new address when the board has become another meanwhile
    // (a replayed capture's); a plugged board that has become another goes
    // and comes back so at the next bus scan.
    void unplug(Board &board);
    void replug(Board &board);

    std::vector<Board *> boards() const;

    // The library begins a scan of the bus, on its own thread: each board
    // may come or go for it (Board::on_bus_scan).
    void bus_scan_begins();

    struct Slot; // one port of the bus, served on umockdev's thread

private:
    void attach(Slot &slot);
    bool became_another(const Slot &slot) const;
    void add_node(Slot &slot);
    void remove_node(Slot &slot);

    UMockdevTestbed *testbed_;
    std::mutex plug_mutex_; // plugs and pulls, from the test and from a scan, never cross
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace sim
