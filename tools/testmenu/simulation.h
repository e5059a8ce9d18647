// The simulated cabinet beneath the library: a board on the simulated USB
// bus, a player stepping on its pads, and the plug the operator can pull.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "facts.h"

namespace testmenu {

enum class SimulatedModel { Dragon, Chimera, P2IO };
std::optional<SimulatedModel> simulated_model(const std::string &name);
const char *name_of(SimulatedModel model);

class Simulation {
public:
    // Build before the library first scans the bus.
    Simulation(SimulatedModel model, bool hd);
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // The player steps on one pad after another until the simulation ends.
    void start_player();

    void unplug();
    void replug();
    bool plugged() const { return plugged_.load(); }

    // A folder holding the simulated cabinet's settings file: the library
    // reads it from the current directory.
    const std::string &settings_dir() const;

    // What the boards took so far; nullopt before the first lamp command or
    // EXTIO frame.
    std::optional<BoardLamps> board_lamps() const;
    std::optional<ExtioLamps> extio_lamps() const;

private:
    void play();

    struct Parts;
    std::unique_ptr<Parts> parts_;
    const bool hd_;
    std::atomic<bool> plugged_{true};
    std::atomic<bool> stop_{false};
    std::thread player_;
};

} // namespace testmenu
