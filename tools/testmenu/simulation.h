// The simulated cabinet beneath the library: a board on the simulated USB
// bus, a player stepping on its pads, and the plug the operator can pull.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "facts.h"
#include "library.h"
#include "replay.h"

namespace testmenu {

// The model of a --simulate name ("none": a cabinet without a board), and
// the name of a model.
std::optional<std::optional<sim::Model>> simulated_model(const std::string &name);
const char *name_of(sim::Model model);

// What the simulated player does: pad words (a set bit is a panel down),
// each for a time; after the last the pads stay up.
struct PlayerStep {
    std::uint32_t down = 0;
    std::chrono::milliseconds lasts{0};
    bool end = false; // the script asks the program to end here
};
struct PlayerScript {
    std::vector<PlayerStep> steps;
};

struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A --simulate-player script: steps separated by commas.
//   all             tap every input of the cabinet, in turn
//   all-but:BIT     the same, leaving that one out
//   tap:BIT         down 50 ms, then up 50 ms
//   hold:BIT:MS     down for MS, then up
//   chatter:BIT[:N] N times (20 unless given) down 6 ms, up 6 ms
//   wait:MS         all up for MS
//   end             end the program (once a lamp check under way is done)
// inputs are the cabinet's input bits, for all and all-but. Throws
// ScriptError naming the step it cannot read.
PlayerScript parse_player_script(const std::string &text, const std::vector<int> &inputs);

class Simulation {
public:
    // Build before the library first scans the bus; without a model, the
    // bus has no board on it.
    Simulation(std::optional<sim::Model> model, bool hd);
    // A cabinet that answers from a capture (--replay): its board, and its
    // EXTIO line when the capture used one. Throws std::exception when the
    // capture cannot be read or replayed here.
    explicit Simulation(const std::string &capture);
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // The player steps on one pad after another until the simulation ends,
    // or plays the script; a replay has none (the capture's frames are the
    // pads).
    void start_player(std::optional<PlayerScript> script = std::nullopt);
    // The script reached its end step.
    bool script_ended() const { return script_ended_.load(); }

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
    // The EXTIO board is simulated where the library sends its frames: on a
    // serial line (not on Windows) or through the P2IO pass-through.
    bool watches_extio() const;

private:
    void make_settings(const std::string &contents);
    void play();
    void play_script(const PlayerScript &script);
    void set_pads(std::uint32_t down);

    struct Parts;
    std::unique_ptr<Parts> parts_;
    const bool hd_;
    const bool replaying_ = false;
    std::atomic<bool> plugged_{true};
    std::atomic<bool> stop_{false};
    std::atomic<bool> script_ended_{false};
    std::thread player_;
};

} // namespace testmenu
