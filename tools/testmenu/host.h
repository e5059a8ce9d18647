// The test menu as the library's host: kiv_io_init and then the poll on a
// thread of their own, the lamp words set from another, as a game's host
// does, and the facts of both written into the shared model.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facts.h"
#include "labels.h"
#include "library.h"
#include "simulation.h"

namespace testmenu {

// Hands the library's log lines, formatted, to facts. One set of sinks per
// process, as the library has one set of sinks.
void install_log_sinks(const Library &library, Facts &facts);

struct HostOptions {
    bool hd = false;        // the host's first lamp word is an HD cabinet's
    long frames = -1;       // polls before the poll thread ends; -1: no end
    long unplug_after = -1; // simulated cabinet: pull the board after this many polls
    bool lamp_check = false; // walk the lamps from the start, on the timer
    std::chrono::milliseconds lamp_step{1000};
    bool lamp_loop = false; // the timer starts again at the first lamp after the last
    std::optional<PlayerScript> player; // the simulated player's script
};

// One lamp of the lamp check: a bit of one of the two lamp words.
struct WalkLamp {
    LampRoad::Word which;
    int bit;          // -1: every lamp at once, both words
    std::string name; // from the labels, empty when unnamed
};

// Every lamp bit a host may set: the eight P3IO bits, then the EXTIO bits,
// then all of them at once. Which of them light something is the cabinet's
// table's affair.
std::vector<WalkLamp> walk_lamps(const Labels &labels);
// "P3IO bit 4 \"Side left\"", or without the name when it has none.
std::string lamp_title(const WalkLamp &lamp);

// What the person said of a lamp: only they see the cabinet.
enum class LampAnswer { NotChecked, Confirmed, NotLit, OtherLit };
const char *name_of(LampAnswer answer); // "confirmed", "failed: not lit", ...

struct WalkState {
    bool running = false;
    bool timer = false;
    bool loop = false; // the timer starts again at the first lamp
    std::chrono::milliseconds step{0};
    std::size_t index = 0; // the lamp lit now (while running)
    std::size_t stepped = 0; // steps shown so far in this walk
    bool finished = false;   // the last walk went through every lamp
    std::optional<Clock::time_point> next_at; // the timer's next step
    std::vector<WalkLamp> lamps;
    // Per lamp, the road of its word the last time it was lit.
    std::vector<std::optional<LampRoad>> roads;
    std::vector<LampAnswer> answers;
    // Per lamp, why it lights nothing on this cabinet (an SD table's bits 2
    // and 3, EXTIO bit 14 where the library owns it); empty where it lights
    // something. Such a step sends nothing and is not counted.
    std::vector<std::string> nothing;
    // The current lamp's word has gone out (or it has none to send).
    bool shown = false;
    std::uint32_t all_p3io = 0; // the all-lamps step's P3IO word
};

// Whether a road's boards show what its table says; nullopt where they
// cannot tell (not simulated, or the word sent nothing to compare).
std::optional<bool> road_agrees(const LampRoad &road);
// "board lit 4 where the SD table gives 4", for a road that disagrees or agrees.
std::string road_verdict(const LampRoad &road);

class Host {
public:
    Host(const Library &library, Facts &facts, Simulation *simulation, const Labels &labels,
         const HostOptions &options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void start();
    // Ends both threads; a poll or kiv_io_init in progress is finished first.
    void stop();
    // The poll thread has made its number of polls, or the simulated
    // player's script ended (and a lamp check under way is done).
    bool finished() const;
    bool init_done() const { return init_done_.load(); }

    void toggle_p3io(int bit);
    void toggle_extio(int bit);
    // Pulls the simulated board, or puts it back, before the next poll.
    void toggle_plug();

    // The lamp check: start at the first lamp (stepped by the timer or by
    // key), step by key, switch the timer, stop with the lamps off.
    void start_walk(bool timer);
    void stop_walk();
    void step_walk(int by);
    void toggle_walk_timer();
    void toggle_walk_loop();
    // The person's answer for the lamp lit now; the walk steps on.
    void answer_walk(LampAnswer answer);
    // Simulated cabinet: a panel pressed and released, as a foot does.
    void press_panel(int bit);
    WalkState walk() const;

private:
    // The calls come from a replayed capture: the keys set no lamps.
    bool scripted() const;
    void poll_loop();
    void lamp_loop();
    void show_walk_lamp(); // with mutex_ held
    void walk_on();        // with mutex_ held: the next lamp, or the end
    void begin_walk();     // with mutex_ held
    void send(std::unique_lock<std::mutex> &lock, LampRoad::Word which, std::uint32_t word);
    bool refresh_due() const;

    const Library &library_;
    Facts &facts_;
    Simulation *const simulation_;
    const HostOptions options_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> polls_done_{false};
    std::atomic<bool> end_due_{false}; // the player's script ended
    std::atomic<bool> init_done_{false};
    std::atomic<bool> plug_toggle_due_{false};
    std::thread poll_thread_;
    std::thread lamp_thread_;

    mutable std::mutex mutex_; // the lamp words wanted and sent, the walk
    std::condition_variable wake_;
    std::optional<std::uint32_t> want_p3io_, want_extio_;
    std::optional<std::uint32_t> sent_p3io_, sent_extio_;
    bool extio_first_ = true; // which word goes out first when both changed
    WalkState walk_;
    std::optional<long> refresh_polls_; // answered polls to wait for after a change of table
    Clock::time_point refresh_deadline_{};
    unsigned boards_found_ = 0; // detections the refresh wait has seen
};

} // namespace testmenu
