// The simulated cabinet beneath the library: a board on the simulated USB
// bus, a player stepping on its pads, and the plug the operator can pull.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "board.h"
#include "facts.h"

namespace testmenu {

// The model of a --simulate name, and the name of a model.
std::optional<sim::Model> simulated_model(const std::string &name);
const char *name_of(sim::Model model);

class Simulation {
public:
    // Build before the library first scans the bus.
    Simulation(sim::Model model, bool hd);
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
