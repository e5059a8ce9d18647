// The simulated cabinet beneath the library: a board on the simulated USB
// bus, a player stepping on its pads, and the plug the operator can pull.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "facts.h"
#include "library.h"
#include "replay.h"

namespace testmenu {

// The model of a --simulate name, and the name of a model.
std::optional<sim::Model> simulated_model(const std::string &name);
const char *name_of(sim::Model model);

class Simulation {
public:
    // Build before the library first scans the bus.
    Simulation(sim::Model model, bool hd);
    // A cabinet that answers from a capture (--replay): its board, and its
    // EXTIO line when the capture used one. Throws std::exception when the
    // capture cannot be read or replayed here.
    explicit Simulation(const std::string &capture);
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // The player steps on one pad after another until the simulation ends;
    // a replay has none (the capture's frames are the pads).
    void start_player();

    bool replaying() const { return replaying_; }
    sim::Model model() const;
    // Makes the capture's host calls on this thread at their recorded pace
    // and tells facts what a host would have seen; ends early on stop.
    void replay_calls(const Library &library, Facts &facts, const std::atomic<bool> &stop);
    // What the replay found different from the capture, the first first.
    std::vector<sim::Divergence> divergences() const;
    std::size_t recorded_calls() const;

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
    void make_settings(const std::string &contents);

    struct Parts;
    std::unique_ptr<Parts> parts_;
    const bool hd_;
    const bool replaying_ = false;
    std::atomic<bool> plugged_{true};
    std::atomic<bool> stop_{false};
    std::thread player_;
};

} // namespace testmenu
