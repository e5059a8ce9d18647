// The test menu as the library's host: the poll on a thread of its own, the
// lamp words set from another, as a game's host does, and the facts of both
// written into the shared model.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "facts.h"
#include "library.h"

namespace testmenu {

class Simulation;

// Hands the library's log lines, formatted, to facts. One set of sinks per
// process, as the library has one set of sinks.
void install_log_sinks(const Library &library, Facts &facts);

struct HostOptions {
    bool hd = false;          // the host's first lamp word is an HD cabinet's
    bool cycle_lamps = false; // walk the lamp bits from the start
    long frames = -1;         // polls before the poll thread ends; -1: no end
    long unplug_after = -1;   // simulated cabinet: pull the board after this many polls
};

class Host {
public:
    Host(const Library &library, Facts &facts, Simulation *simulation, const HostOptions &options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void start();
    // Ends both threads; a poll in progress is finished first.
    void stop();
    // The poll thread has made its number of polls.
    bool finished() const { return finished_.load(); }

    void toggle_p3io(int bit);
    void toggle_extio(int bit);
    void toggle_cycle();
    bool cycling() const;
    // Pulls the simulated board, or puts it back, before the next poll.
    void toggle_plug();

private:
    // The calls come from a replayed capture: the keys set no lamps.
    bool scripted() const;
    void poll_loop();
    void lamp_loop();
    void cycle_step();

    const Library &library_;
    Facts &facts_;
    Simulation *const simulation_;
    const HostOptions options_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> plug_toggle_due_{false};
    std::thread poll_thread_;
    std::thread lamp_thread_;

    mutable std::mutex mutex_; // the lamp words wanted and sent
    std::condition_variable wake_;
    std::optional<std::uint32_t> want_p3io_, want_extio_;
    std::optional<std::uint32_t> sent_p3io_, sent_extio_;
    bool cycling_ = false;
    std::size_t cycle_index_ = 0;
};

} // namespace testmenu
