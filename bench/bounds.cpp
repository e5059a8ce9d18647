// kivio-bounds: the longest each export takes against each misbehaving
// simulated board, beside the bound the library keeps to (docs/reliability.md
// holds the table). Each case runs in a process of its own (the library's
// state lives for the whole process), in real time: the slowest take a
// minute and a half a run. Run with libumockdev-preload.so.0 preloaded.
//
//   kivio-bounds            every case, then the table
//   kivio-bounds CASE       one case: prints "CASE worst_ms runs"
//   kivio-bounds --list     the cases' names
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cabinet.h"
#include "kivio.h"

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sim::Bytes;
using sim::TimedRead;

void quiet(const char *, const char *, ...) {}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Call>
double timed(Call call)
{
    const auto start = Clock::now();
    call();
    return ms_since(start);
}

// How a board misbehaves on one endpoint.
struct Misbehaviour {
    const char *key; // in the cases' names
    const char *name;
    std::vector<TimedRead> steps;
    std::vector<TimedRead> repeated;
    std::optional<sim::BulkMode> bulk_mode;   // instead of a script
    std::optional<sim::InputForm> input_form; // instead of a script
};

const Misbehaviour bulk_answering = {"answers", "answers", {}, {}, sim::BulkMode::Answer, std::nullopt};
const Misbehaviour bulk_silent = {"silent", "silent", {}, {}, sim::BulkMode::Silent, std::nullopt};
const Misbehaviour bulk_empty = {"empty", "empty at once", {}, {}, sim::BulkMode::Empty, std::nullopt};
const Misbehaviour bulk_stray = {"stray", "a stray byte every 250 ms", {}, {{250ms, Bytes{0x12}}}, {}, {}};
const Misbehaviour bulk_dribble = {
    "dribble", "AA FE, then a byte every 100 ms", {{0ms, Bytes{0xAA, 0xFE}}}, {{100ms, Bytes{0x01}}}, {}, {}};
const Misbehaviour bulk_sync = {"sync", "a sync byte every 100 ms", {}, {{100ms, Bytes{0xAA}}}, {}, {}};
const Misbehaviour bulk_flood = {"flood", "64 bytes of no sync byte, at once", {}, {{0ms, Bytes(64, 0x11)}}, {}, {}};

const Misbehaviour input_answering = {"answers", "answers", {}, {}, std::nullopt, sim::InputForm::Long12};
const Misbehaviour input_silent = {"silent", "silent", {}, {}, std::nullopt, sim::InputForm::Silent};
const Misbehaviour input_trickle = {"trickle", "time-out, time-out, 1 byte, over and over",
                                    {},        {{0ms, std::nullopt}, {0ms, std::nullopt}, {0ms, Bytes{0x42}}},
                                    {},        {}};
const Misbehaviour input_short_slow = {
    "short-slow", "7 bytes every 500 ms", {}, {{500ms, Bytes{0x80, 0, 0, 0, 0, 0, 0}}}, {}, {}};
const Misbehaviour input_short_fast = {
    "short-fast", "7 bytes at once", {}, {{0ms, Bytes{0x80, 0, 0, 0, 0, 0, 0}}}, {}, {}};
const Misbehaviour input_lead = {"lead", "a 0x80 packet every 300 ms", {}, {{300ms, Bytes{0x80, 0, 0, 0}}}, {}, {}};

void apply_bulk(sim::Board &board, const Misbehaviour &m)
{
    if (m.bulk_mode)
        board.set_bulk_mode(*m.bulk_mode);
    else
        board.script_timed_reads(0x81, m.steps, m.repeated);
}

void apply_input(sim::Board &board, const Misbehaviour &m)
{
    if (m.input_form)
        board.set_input_form(*m.input_form);
    else
        board.script_timed_reads(0x83, m.steps, m.repeated);
}

// One case: an export, a model, what each endpoint does, the bound and how it
// is made, and what to time.
struct Case {
    std::string name;
    const char *call;
    sim::Model model;
    const Misbehaviour *bulk;
    const Misbehaviour *input;
    double bound_ms;
    const char *bound;
    int runs;
    // Times one call (or the calls of one sample) on a started library.
    std::function<double(sim::Board &)> sample;
    bool init_timed = false; // the sample is kiv_io_init itself: no init before
    // Run on the started library before the board misbehaves.
    std::function<void()> prepare = [] {};
};

std::uint32_t hd_word = 0x01;

double read_pad(sim::Board &)
{
    return timed([] { kiv_io_read_pad(); });
}

// The longest of 16 polls: one of them carries the lamp refresh.
double refresh_poll(sim::Board &)
{
    double longest = 0;
    for (int i = 0; i < 16; ++i)
        longest = std::max(longest, timed([] { kiv_io_read_pad(); }));
    return longest;
}

double lamp_word(sim::Board &)
{
    return timed([] { kiv_io_set_lights_p3io(0x01); });
}

// Three host threads set a lamp word at the same moment; the longest of the
// three calls: the last in line waits on lamp_lock for the two exchanges
// ahead of it.
constexpr int queued_writers = 3;
double queued_lamp_words(sim::Board &)
{
    std::atomic<bool> go{false};
    double took[queued_writers] = {};
    std::vector<std::thread> writers;
    for (int w = 0; w < queued_writers; ++w) {
        writers.emplace_back([&go, &took, w] {
            while (!go.load()) {
            }
            took[w] = timed([w] { kiv_io_set_lights_p3io(0x01u << (4 + w)); });
        });
    }
    go.store(true);
    for (std::thread &writer : writers)
        writer.join();
    return *std::max_element(std::begin(took), std::end(took));
}

// A lamp word set while another thread's kiv_io_init sends the start-up: it
// waits for the init to end, then goes to the writer (here the cabinet's
// detection, which sends nothing).
double lamp_word_during_init(sim::Board &board)
{
    board.clear_events();
    std::thread init([] { kiv_io_init(nullptr, nullptr, nullptr); });
    while (board.packets().empty())
        std::this_thread::sleep_for(1ms);
    const double took = timed([] { kiv_io_set_lights_p3io(0x01); });
    init.join();
    kiv_io_fini();
    return took;
}

// On an HD cabinet each word flips the HD bits, so the override changes EXTIO
// bit 14 and the frame goes out again before the lamp command.
double hd_lamp_word(sim::Board &)
{
    hd_word = hd_word == 0x04 ? 0x01 : 0x04;
    return timed([] { kiv_io_set_lights_p3io(hd_word); });
}

std::uint32_t extio_word = 0;
double extio_frame(sim::Board &)
{
    extio_word = extio_word == 0x08000000 ? 0x10000000 : 0x08000000;
    return timed([] { kiv_io_set_lights_extio(extio_word); });
}

double init_call(sim::Board &)
{
    const double took = timed([] { kiv_io_init(nullptr, nullptr, nullptr); });
    kiv_io_fini();
    return took;
}

double fini_idle(sim::Board &)
{
    const double took = timed([] { kiv_io_fini(); });
    kiv_io_init(nullptr, nullptr, nullptr);
    return took;
}

// Fini while another thread's lamp word is inside its exchange.
double fini_under_exchange(sim::Board &board)
{
    const std::size_t started = board.in_transfers_started(0x81);
    std::thread lamps([] { kiv_io_set_lights_p3io(0x01); });
    while (board.in_transfers_started(0x81) == started)
        std::this_thread::sleep_for(1ms);
    const double took = timed([] { kiv_io_fini(); });
    lamps.join();
    kiv_io_init(nullptr, nullptr, nullptr);
    return took;
}

constexpr double exchange_ms = 4 * 1000; // four reads' time-outs, two an attempt
constexpr double write_ms = 1000;        // the bulk write's own time-out
constexpr double poll_ms = 3 * 1000 + 1; // three reads' time-outs and the 1 ms pause
constexpr double pass_through_ms = 2 * exchange_ms + 36;
constexpr double startup_ms = 21 * (exchange_ms + 100) + 2 * 1000;
constexpr double p2io_setup_ms = 7 * exchange_ms + 36;

std::vector<Case> cases()
{
    std::vector<Case> all;
    const auto add = [&](std::string name, const char *call, sim::Model model, const Misbehaviour &bulk,
                         const Misbehaviour &input, double bound_ms, const char *bound, int runs,
                         std::function<double(sim::Board &)> sample, bool init_timed = false) {
        all.push_back(
            {std::move(name), call, model, &bulk, &input, bound_ms, bound, runs, std::move(sample), init_timed});
    };
    using sim::Model;
    // The poll.
    add("poll-answers", "kiv_io_read_pad", Model::P2IO, bulk_answering, input_answering, poll_ms,
        "a poll: 1 ms + three reads of 1 s", 20, read_pad);
    for (const Misbehaviour *input : {&input_silent, &input_trickle, &input_short_slow, &input_short_fast, &input_lead})
        add(std::string("poll-") + input->key, "kiv_io_read_pad", Model::P2IO, bulk_answering, *input, poll_ms + 100,
            "a poll, then the P2IO detection (its pass-through set-up answered)", 3, read_pad);
    add("poll-refresh-bulk-silent", "kiv_io_read_pad (its refresh)", Model::P2IO, bulk_silent, input_answering,
        poll_ms + write_ms + exchange_ms, "a poll + one lamp exchange", 2, refresh_poll);
    add("poll-refresh-bulk-stray", "kiv_io_read_pad (its refresh)", Model::P2IO, bulk_stray, input_answering,
        poll_ms + write_ms + exchange_ms, "a poll + one lamp exchange", 2, refresh_poll);
    add("poll-lost-p2io-bulk-silent", "kiv_io_read_pad (a reconnection)", Model::P2IO, bulk_silent, input_silent,
        poll_ms + p2io_setup_ms + 7 * write_ms, "a poll + the pass-through set-up: 7 exchanges and 36 ms", 1, read_pad);
    add("poll-lost-dragon-bulk-silent", "kiv_io_read_pad (a reconnection)", Model::Dragon, bulk_silent, input_silent,
        poll_ms + startup_ms + 21 * write_ms, "a poll + the start-up: 21 × (exchange + 100 ms) + the flush's 2 s", 1,
        read_pad);
    // The lamp word.
    for (const Misbehaviour *bulk :
         {&bulk_answering, &bulk_silent, &bulk_empty, &bulk_stray, &bulk_dribble, &bulk_sync, &bulk_flood})
        add(std::string("lamps-") + bulk->key, "kiv_io_set_lights_p3io", Model::P2IO, *bulk, input_answering,
            write_ms + exchange_ms, "one exchange: the write's 1 s + four reads of 1 s", 3, lamp_word);
    add("lamps-3-writers-bulk-silent", "kiv_io_set_lights_p3io (3 threads at once)", Model::P2IO, bulk_silent,
        input_answering, queued_writers * (write_ms + exchange_ms),
        "one exchange for each writer in line, itself included: 3 × 5 s", 2, queued_lamp_words);
    add("lamps-during-init-dragon-answers", "kiv_io_set_lights_p3io (during an init)", Model::Dragon, bulk_answering,
        input_answering, startup_ms + 21 * write_ms + write_ms + exchange_ms,
        "what is left of the init (at most its bound) + one exchange", 2, lamp_word_during_init, true);
    add("lamps-hd-bulk-silent", "kiv_io_set_lights_p3io (HD, EXTIO bit 14 changes)", Model::P2IO, bulk_silent,
        input_answering, 3 * (write_ms + exchange_ms) + 36,
        "the pass-through frame (2 exchanges, 36 ms) + one exchange", 2, hd_lamp_word);
    // The HD signature hands over to the HD writer.
    all.back().prepare = [] { kiv_io_set_lights_p3io(0x0C); };
    // The EXTIO word through the pass-through.
    for (const Misbehaviour *bulk : {&bulk_answering, &bulk_silent, &bulk_stray, &bulk_dribble})
        add(std::string("extio-") + bulk->key, "kiv_io_set_lights_extio (pass-through)", Model::P2IO, *bulk,
            input_answering, pass_through_ms + 2 * write_ms, "2 exchanges + 36 ms", 2, extio_frame);
    // Init and fini.
    add("init-p2io-answers", "kiv_io_init", Model::P2IO, bulk_answering, input_answering, p2io_setup_ms + 7 * write_ms,
        "detection + the pass-through set-up", 5, init_call, true);
    add("init-p2io-bulk-silent", "kiv_io_init", Model::P2IO, bulk_silent, input_answering, p2io_setup_ms + 7 * write_ms,
        "detection + the pass-through set-up: 7 exchanges and 36 ms", 1, init_call, true);
    add("init-p2io-bulk-stray", "kiv_io_init", Model::P2IO, bulk_stray, input_answering, p2io_setup_ms + 7 * write_ms,
        "detection + the pass-through set-up", 1, init_call, true);
    add("init-dragon-answers", "kiv_io_init", Model::Dragon, bulk_answering, input_answering,
        startup_ms + 21 * write_ms, "detection + the start-up", 2, init_call, true);
    add("init-dragon-bulk-silent", "kiv_io_init", Model::Dragon, bulk_silent, input_answering,
        startup_ms + 21 * write_ms, "detection + the start-up: 21 × (exchange + 100 ms) + the flush's 2 s", 1,
        init_call, true);
    add("fini-idle", "kiv_io_fini", Model::P2IO, bulk_answering, input_answering, 0,
        "no wait of its own: closes the board", 5, fini_idle);
    add("fini-under-exchange", "kiv_io_fini (a lamp word in its exchange)", Model::P2IO, bulk_silent, input_answering,
        write_ms + exchange_ms, "what is left of the call in flight", 2, fini_under_exchange);
    return all;
}

// A folder of its own, with a settings file that names no serial port:
// EXTIO frames go through the P2IO pass-through, and nowhere on the other
// models.
std::filesystem::path enter_work_folder()
{
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("kivio-bounds-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    std::ofstream("zorvane.ini") << "io=VCOM4\nx=3\nextio=VNONE\nhd=0\n";
    return work;
}

void leave_work_folder(const std::filesystem::path &work)
{
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
}

int run_case(const Case &c)
{
    const std::filesystem::path work = enter_work_folder();
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(c.model);
    kiv_io_set_loggers(quiet, quiet, quiet, quiet);
    if (!c.init_timed) {
        kiv_io_init(nullptr, nullptr, nullptr);
        kiv_io_read_pad(); // the first answered poll's refresh
        c.prepare();
    }
    apply_bulk(board, *c.bulk);
    apply_input(board, *c.input);
    double worst = 0;
    for (int i = 0; i < c.runs; ++i)
        worst = std::max(worst, c.sample(board));
    std::printf("%s %.1f %d\n", c.name.c_str(), worst, c.runs);
    std::fflush(stdout);
    leave_work_folder(work);
    std::_Exit(0); // the simulated board's script may still run; nothing else to tidy
}

// Runs one case in a child process of this program; its line, or empty.
std::string run_child(const char *self, const std::string &name)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *argv[] = {const_cast<char *>(self), const_cast<char *>(name.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned == 0)
        waitpid(pid, nullptr, 0);
    return line;
}

std::string seconds(double ms)
{
    return ms < 1000 ? std::to_string(static_cast<int>(ms + 0.5)) + " ms" : [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
        return std::string(text);
    }();
}
} // namespace

int main(int argc, char **argv)
{
    const std::vector<Case> all = cases();
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case &c : all)
            std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc > 1) {
        for (const Case &c : all) {
            if (c.name == argv[1])
                return run_case(c);
        }
        std::fprintf(stderr, "no case %s (--list names them)\n", argv[1]);
        return 2;
    }

    std::printf("| export | model | bulk IN | interrupt IN | bound | worst measured (runs) | the bound is |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Case &c : all) {
        const std::string line = run_child("/proc/self/exe", c.name);
        double worst = -1;
        int runs = 0;
        if (const std::size_t space = line.find(' '); space != std::string::npos)
            std::sscanf(line.c_str() + space + 1, "%lf %d", &worst, &runs);
        std::printf("| `%s` | %s | %s | %s | %s | %s (%d) | %s |\n", c.call, sim::name_of(c.model), c.bulk->name,
                    c.input->name, c.bound_ms > 0 ? seconds(c.bound_ms).c_str() : "–",
                    worst < 0 ? "failed" : seconds(worst).c_str(), runs, c.bound);
        std::fflush(stdout);
    }
    return 0;
}
