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

// The simulated cabinet as the test menu drives it. On Linux it lives in a
// part of its own (kivio-testmenu-sim.so, with umockdev), loaded only for
// --simulate and --replay, so that the menu needs no umockdev on a cabinet.
class Simulation {
public:
    virtual ~Simulation() = default;

    // The player steps on one pad after another until the simulation ends,
    // or plays the script; a replay has none (the capture's frames are the
    // pads).
    virtual void start_player(std::optional<PlayerScript> script = std::nullopt) = 0;
    // The script reached its end step.
    virtual bool script_ended() const = 0;
    // While a check runs the player that steps on its own stands still, so
    // that what the check sees is the person's; a script plays on.
    virtual void idle(bool idle) = 0;
    // A panel pressed by a key: down for a moment, then up; a key that
    // repeats while held keeps it down.
    virtual void press(int bit) = 0;

    virtual bool replaying() const = 0;
    virtual sim::Model model() const = 0;
    // Makes the capture's host calls on this thread at their recorded pace
    // and tells facts what a host would have seen; ends early on stop.
    virtual void replay_calls(const Library &library, Facts &facts, const std::atomic<bool> &stop) = 0;
    // What the replay found different from the capture, the first first.
    virtual std::vector<sim::Divergence> divergences() const = 0;
    // Of the records read before the replay starts (sim::Replay::ahead, or
    // the whole capture if it is no longer): the host's calls, and the
    // threads they were made on.
    virtual std::size_t recorded_calls() const = 0;
    virtual std::size_t host_threads() const = 0;
    // Whether those records are the whole capture.
    virtual bool read_whole() const = 0;
    // What the replay dropped and what the capture's form cannot show.
    virtual std::vector<std::string> replay_notes() const = 0;
    // Where the capture is damaged, and the records before it.
    virtual std::optional<sim::CaptureDamage> damage() const = 0;
    virtual std::size_t records() const = 0;

    virtual void unplug() = 0;
    virtual void replug() = 0;
    virtual bool plugged() const = 0;

    // A folder holding the simulated cabinet's settings file: the library
    // reads it from the current directory.
    virtual const std::string &settings_dir() const = 0;

    // What the boards took so far; nullopt before the first lamp command or
    // EXTIO frame.
    virtual std::optional<BoardLamps> board_lamps() const = 0;
    virtual std::optional<ExtioLamps> extio_lamps() const = 0;
    // The EXTIO board is simulated where the library sends its frames: on a
    // serial line (not on Windows) or through the P2IO pass-through.
    virtual bool watches_extio() const = 0;
};

// Build before the library first scans the bus; without a model, the bus
// has no board on it.
std::unique_ptr<Simulation> make_simulation(std::optional<sim::Model> model, bool hd);
// A cabinet that answers from a capture (--replay): its board, and its EXTIO
// line when the capture used one. Throws std::exception when the capture
// cannot be read or replayed here. calls: for a capture of the board alone,
// the file naming the host's calls (sim/host_calls.h); reading the capture
// ends when stop is set.
std::unique_ptr<Simulation> make_replay(const std::string &capture, const std::string &calls,
                                        const std::atomic<bool> *stop);

} // namespace testmenu
