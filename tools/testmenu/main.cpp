// kivio-testmenu: loads the library as a host does and shows what it sees:
// the board found, every pad bit, the lamp words and what the boards took,
// the SD/HD decision and the log; and walks an operator through the wiring
// check of the pads and of the lamps.
//
// With --simulate the cabinet is simulated in this process, beneath the real
// libusb (on Linux by the simulation part, preloaded only then; on Windows in
// the stand-in libusb0.dll beside the program, found only then); without it
// the library talks to whatever is on the USB bus.
#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN // without it, "interface" is a macro
#  endif
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "capture_file.h"
#include "capture_open.h"
#include "record_stream.h"
#include "checks.h"
#include "console.h"
#include "facts.h"
#include "host.h"
#include "labels.h"
#include "library.h"
#include "surroundings.h"
#include "simulation.h"
#include "simulation_part.h"
#include "views.h"

namespace {
std::atomic<bool> stop{false};

void on_signal(int) { stop.store(true); }

// Exit statuses beyond 0 (a run that found a board).
constexpr int status_failed = 1;   // the library or the simulation could not be set up
constexpr int status_usage = 2;    // the command line is wrong
constexpr int status_diverged = 3; // a replay went otherwise than its capture
constexpr int status_no_board = 4; // the run ended without ever finding a board
constexpr int status_pads = 5;     // the pad check did not pass: an input missing or flagged
constexpr int status_lamps = 6;    // the lamp check did not pass: a lamp failed or not checked
constexpr int status_checks = 7;   // neither check passed
constexpr int status_damaged = 8;  // a replay's capture is damaged: what came before replayed as recorded
constexpr int status_threads = 9;  // a replay's capture has calls of several host threads, and no kivio-replay here

constexpr const char *usage_text = "usage: kivio-testmenu [OPTION]...\n";

constexpr const char *help_text =
    "Loads the I/O library as a game's host does and shows what it sees, live:\n"
    "the board, every input, the lamp words and what the boards took, the log;\n"
    "and checks the cabinet's wiring: the pad check and the lamp check.\n"
    "\n"
    "Options (a value follows its option, or comes after '=': --frames=100):\n"
    "  --simulate MODEL         a simulated cabinet, MODEL dragon, chimera or p2io\n"
    "                           (or none: no board plugged in), instead of the\n"
    "                           board on the USB bus\n"
    "  --hd                     be an HD cabinet's host (its first lamp word carries\n"
    "                           P3IO bits 2 and 3); else an SD cabinet's (EXTIO bit 14)\n"
    "  --library PATH           the library to load (default: the one built or\n"
    "                           installed with this program)\n"
    "  --labels FILE            names of the inputs and lamps, and the pads' layout\n"
    "                           (default: the two-player.txt shipped beside it)\n"
    "  --pad-check              start with the pad check\n"
    "  --lamp-check             start with the lamp check, stepped by its timer\n"
    "  --lamp-step MS           the lamp check's timer (default 1000 ms)\n"
    "  --lamp-loop              the timer starts again at the first lamp after the last\n"
    "  --report FILE            write the checks' results, the link's health and every\n"
    "                           warning and error with its time to FILE, as each\n"
    "                           check ends and at the end (checked at the start)\n"
    "  --plain                  lines instead of the screen (the default when\n"
    "                           standard output is not a terminal, and on Windows)\n"
    "  --frames N               end after N polls\n"
    "  --unplug-after N         simulated cabinet: pull the board after N polls and\n"
    "                           put it back after a few searches\n"
    "  --simulate-player SCRIPT simulated cabinet: the player plays SCRIPT, steps\n"
    "                           separated by commas: all, all-but:BIT, tap:BIT,\n"
    "                           hold:BIT:MS, chatter:BIT[:N], wait:MS, end; without\n"
    "                           it the player steps on the pads, and stands still\n"
    "                           while a check runs\n"
    "  --capture FILE           the library records the run into FILE (pcapng)\n"
    "  --replay FILE            the cabinet, the pads and the host's calls of a\n"
    "                           capture, replayed at their pace; the verdict ends it\n"
    "                           (calls of several host threads: kivio-replay beside\n"
    "                           this program gives the verdict, keeping the threads)\n"
    "  --calls FILE             with --replay of a capture of the board alone\n"
    "                           (usbmon, USBPcap): the model, the HD setting and the\n"
    "                           host's calls, one a line\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version, and the library's file, version and\n"
    "                           architecture\n"
    "\n"
#ifdef _WIN32
    "Keys (the line mode: a key acts at once, no Enter needed):\n"
#else
    "Keys (on the screen, and in the line mode from a terminal or a pipe):\n"
#endif
    "  p        pad check: press and release each input; it ends once all are seen,\n"
    "           or p again (or Enter in the line mode); r restarts it\n"
    "           simulated cabinet: 1-9, 0, a b d e f g h i j k l press the inputs'\n"
    "           panels, in the order of the check (a press and a release each;\n"
    "           held, the key holds the panel down)\n"
    "  c        lamp check: one lamp at a time, P3IO then EXTIO; for each say\n"
    "           y: lit as named, n: not lit, w: another lamp lit (it steps on);\n"
    "           space or Enter: next lamp, b: back, t: the timer on or off,\n"
    "           o: the timer loops or not; c again ends it\n"
    "  1-8      P3IO lamp bits 0-7 on or off (a bit that would change the lamp\n"
    "           table asks first: the same key again sends it)\n"
    "  a s d f g h j k l   EXTIO lamp bits 14, 19, 20, 21, 22, 27, 28, 29, 30\n"
    "  u        simulated cabinet: unplug or replug the board\n"
    "  x        dismiss the warning or error on the status line\n"
    "  q        quit (Ctrl-C too)\n"
    "\n"
    "The pad check flags a panel down 3 s or more (stuck) and one down again\n"
    "within 25 ms of coming up, 3 times (chatter: faster than any foot).\n"
    "\n"
    "Exit status: 0 when a board was found and each check run passed, 1 when the\n"
    "library or the simulated cabinet could not be set up, 2 for a wrong command\n"
    "line (a --report file that cannot be written included), 3 when a replay went\n"
    "otherwise than its capture, 4 when the run ended without ever finding a board,\n"
    "5 when the pad check did not pass (an input missing or flagged), 6 when the\n"
    "lamp check did not pass (a lamp failed or not checked), 7 when neither did,\n"
    "8 when a replay's capture is damaged (what came before it replayed as\n"
    "recorded), 9 when a replay's capture holds calls of several host threads and\n"
    "no kivio-replay is beside this program to replay them (run kivio-replay FILE).\n";

namespace fs = std::filesystem;

// The program's own file: the library and the labels are found from there.
fs::path own_path()
{
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return {};
    return fs::path(path);
#else
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
#endif
}

// The library this program was built or installed with: an installed test
// menu finds it in the library folder beside its own, the one in the build
// tree where the build put it.
std::string default_library()
{
#ifdef KIVIO_INSTALLED_LIBRARY
    std::error_code error;
    const fs::path self = own_path();
    if (!self.empty()) {
        const fs::path installed = self.parent_path() / KIVIO_INSTALLED_LIBRARY;
        if (fs::exists(installed, error))
            return installed.lexically_normal().string();
    }
#endif
    return KIVIO_DEFAULT_LIBRARY;
}

// The label file shipped with the program: in share/kivio/labels/ of an
// install, beside the exe on Windows (or one folder up, where the release
// keeps it beside both architectures' folders), or in the source tree of
// the build.
std::optional<std::string> shipped_labels()
{
    std::vector<fs::path> places;
    const fs::path self = own_path();
    if (!self.empty()) {
#ifdef _WIN32
        places.push_back(self.parent_path() / "two-player.txt");
        places.push_back(self.parent_path().parent_path() / "two-player.txt");
#else
        places.push_back(self.parent_path() / KIVIO_INSTALLED_LABELS);
#endif
    }
#ifdef KIVIO_BUILD_LABELS
    places.push_back(KIVIO_BUILD_LABELS);
#endif
    for (const fs::path &place : places) {
        std::error_code error;
        if (fs::is_regular_file(place, error))
            return place.lexically_normal().string();
    }
    return std::nullopt;
}

#ifndef _WIN32
// The replay that keeps the recorded threads: kivio-replay beside this
// program when installed, where the build put it in the build tree.
std::optional<std::string> ordered_replay_program()
{
    std::vector<fs::path> places;
    if (const fs::path self = own_path(); !self.empty())
        places.push_back(self.parent_path() / "kivio-replay");
#  ifdef KIVIO_BUILD_REPLAY
    places.push_back(KIVIO_BUILD_REPLAY);
#  endif
    for (const fs::path &place : places) {
        std::error_code error;
        if (fs::is_regular_file(place, error))
            return place.lexically_normal().string();
    }
    return std::nullopt;
}
#endif

// The host threads a capture's calls were made on, its records read one at
// a time. Only a file is read ahead: a FIFO's records come once, and the
// replay itself says what is wrong with a capture it cannot read.
std::size_t recorded_threads(const std::string &path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return 0;
    try {
        const std::unique_ptr<sim::RecordStream> records = sim::stream_records(sim::open_capture_reader(path, {}));
        std::set<std::uint32_t> threads;
        while (const std::optional<sim::RecordItem> item = records->next()) {
            if (const auto *call = std::get_if<sim::HostCall>(&*item))
                threads.insert(call->thread);
        }
        return threads.size();
    } catch (const std::exception &) {
        return 0;
    }
}

// The menu makes a replay's calls on one thread, beneath libusb: the calls
// of several host threads, made in one order there, would not meet the
// board's records in the order the threads made them. Such a capture gets
// its verdict from kivio-replay, which keeps the threads, or none.
[[noreturn]] void replay_threads(const std::string &capture, std::size_t threads, bool library_named)
{
    const std::string count = std::to_string(threads);
#ifndef _WIN32
    if (const std::optional<std::string> program = ordered_replay_program()) {
        std::printf("replay: the capture's calls were made on %s host threads, which this menu would replay on one: "
                    "the verdict is %s's, which keeps each on a thread of its own%s\n",
                    count.c_str(), program->c_str(),
                    library_named ? " (on the library built into it, not --library's)" : "");
        std::fflush(stdout);
        char *const arguments[] = {const_cast<char *>(program->c_str()), const_cast<char *>(capture.c_str()), nullptr};
        execv(program->c_str(), arguments);
        std::fprintf(stderr, "kivio-testmenu: cannot run %s: %s\n", program->c_str(), std::strerror(errno));
    }
#else
    (void)library_named;
#endif
    std::fprintf(stderr,
                 "kivio-testmenu: the capture's calls were made on %s host threads, which this menu would "
                 "replay on one, out of their order: replay it with kivio-replay %s\n",
                 count.c_str(), capture.c_str());
    std::exit(status_threads);
}

struct Options {
    std::optional<std::optional<sim::Model>> simulate; // a simulated cabinet, with this board or none
    bool hd = false;
    bool plain = false;
    bool pad_check = false;
    bool lamp_check = false;
    long lamp_step_ms = 1000;
    bool lamp_loop = false;
    std::string library = default_library();
    std::optional<std::string> labels;
    std::optional<std::string> player;
    std::string report;  // absolute: the simulation changes the folder
    long frames = -1;
    long unplug_after = -1;
    std::string capture; // absolute: the simulation changes the folder
    std::string replay;  // the same
    std::string calls;   // the same
    bool version = false; // --version: the menu's and the library's
};

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "kivio-testmenu: %s\n%sTry kivio-testmenu --help.\n", problem.c_str(), usage_text);
    std::exit(status_usage);
}

long whole_number(const std::string &option, const char *text, long least = 0)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < least)
        usage("--" + option + " takes a whole number" + (least > 0 ? " from " + std::to_string(least) : ""));
    return value;
}

Options parse(int argc, char **argv)
{
    enum : int {
        simulate = 256,
        hd,
        plain,
        library,
        labels,
        frames,
        unplug_after,
        pad_check,
        lamp_check,
        lamp_step,
        lamp_loop,
        report,
        simulate_player,
        capture,
        replay,
        calls,
    };
    static const option long_options[] = {
        {"simulate", required_argument, nullptr, simulate},
        {"hd", no_argument, nullptr, hd},
        {"plain", no_argument, nullptr, plain},
        {"library", required_argument, nullptr, library},
        {"labels", required_argument, nullptr, labels},
        {"frames", required_argument, nullptr, frames},
        {"unplug-after", required_argument, nullptr, unplug_after},
        {"pad-check", no_argument, nullptr, pad_check},
        {"lamp-check", no_argument, nullptr, lamp_check},
        {"lamp-step", required_argument, nullptr, lamp_step},
        {"lamp-loop", no_argument, nullptr, lamp_loop},
        {"report", required_argument, nullptr, report},
        {"simulate-player", required_argument, nullptr, simulate_player},
        {"capture", required_argument, nullptr, capture},
        {"replay", required_argument, nullptr, replay},
        {"calls", required_argument, nullptr, calls},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0; // the problems are told below, in this program's words
    int index = 0;
    for (int code; (code = getopt_long(argc, argv, ":hV", long_options, &index)) != -1;) {
        // The option as given, for the messages.
        const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        const std::string name = code >= simulate ? long_options[index].name : "";
        switch (code) {
        case simulate:
            options.simulate = testmenu::simulated_model(optarg);
            if (!options.simulate)
                usage(std::string("unknown board model ") + optarg + " (dragon, chimera, p2io or none)");
            break;
        case hd:
            options.hd = true;
            break;
        case plain:
            options.plain = true;
            break;
        case library:
            options.library = optarg;
            break;
        case labels:
            options.labels = optarg;
            break;
        case frames:
            options.frames = whole_number(name, optarg);
            break;
        case unplug_after:
            options.unplug_after = whole_number(name, optarg);
            break;
        case pad_check:
            options.pad_check = true;
            break;
        case lamp_check:
            options.lamp_check = true;
            break;
        case lamp_step:
            options.lamp_step_ms = whole_number(name, optarg, 1);
            break;
        case lamp_loop:
            options.lamp_loop = true;
            break;
        case report:
            if (*optarg == '\0')
                usage("--report takes a file name");
            options.report = fs::absolute(optarg).string();
            break;
        case simulate_player:
            options.player = optarg;
            break;
        case capture:
            options.capture = fs::absolute(optarg).string();
            break;
        case replay:
            options.replay = fs::absolute(optarg).string();
            break;
        case calls:
            options.calls = fs::absolute(optarg).string();
            break;
        case 'h':
            std::printf("%s%s", usage_text, help_text);
            std::exit(0);
        case 'V':
            options.version = true;
            break;
        case ':':
            usage("missing value for " + given.substr(0, given.find('=')));
        default:
            usage("unknown option " + given);
        }
    }
    if (optind < argc)
        usage(std::string("unexpected ") + argv[optind]);
    if (options.unplug_after >= 0 && !options.simulate)
        usage("--unplug-after needs --simulate");
    if (options.player && !options.simulate)
        usage("--simulate-player needs --simulate");
    if (options.pad_check && options.lamp_check)
        usage("--pad-check and --lamp-check: one check at a time");
    // A replay's host calls, board and pads are the capture's.
    if (!options.replay.empty() && (options.simulate || options.hd || options.lamp_check || options.frames >= 0))
        usage("--replay takes its cabinet, its pads and its lamp words from the capture");
    if (!options.calls.empty() && options.replay.empty())
        usage("--calls needs --replay");
    return options;
}

#ifdef _WIN32
// The stand-in libusb0.dll beside the program serves the simulated boards.
void ensure_preload(char **) {}
bool preloaded() { return false; }
bool on_terminal() { return false; }
#else
// The simulation reaches libusb only through umockdev's preload, which must
// be there from the start of the process: start again with it, and with the
// simulation part ahead of it (its stand-ins for open() and opendir() come
// before umockdev's). The part is tried first, so that a machine without
// umockdev gets the reason rather than a cabinet that is not there.
// This process is the one started again beneath the preload.
bool preloaded()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, testmenu::simulation_part_path().c_str()) != nullptr;
}

void ensure_preload(char **argv)
{
    const std::string part = testmenu::simulation_part_path();
    const char *preload = std::getenv("LD_PRELOAD");
    if (preloaded())
        return;
    if (void *probe = dlopen(part.c_str(), RTLD_NOW | RTLD_LOCAL); probe == nullptr) {
        std::fprintf(stderr, "kivio-testmenu: the simulated cabinet needs umockdev (libumockdev0 and umockdev): %s\n",
                     dlerror());
        std::exit(status_failed);
    }
    std::string value = part + ":libumockdev-preload.so.0";
    if (preload != nullptr && *preload != '\0')
        value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("kivio-testmenu: cannot start again with the USB simulation");
    std::exit(status_failed);
}
bool on_terminal() { return isatty(STDOUT_FILENO) != 0; }
#endif
} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const bool replaying = !options.replay.empty();
    // Before the preload: kivio-replay runs beneath the real libusb. Started
    // again beneath it, the capture has been looked at already.
    if (replaying && options.calls.empty() && !preloaded())
        if (const std::size_t threads = recorded_threads(options.replay); threads > 1)
            replay_threads(options.replay, threads, options.library != default_library());
    if (options.simulate || replaying)
        ensure_preload(argv);

    testmenu::Labels labels;
    const std::optional<std::string> labels_file = options.labels ? options.labels : shipped_labels();
    if (labels_file) {
        try {
            labels = testmenu::load_labels(*labels_file);
        } catch (const testmenu::LabelError &error) {
            std::fprintf(stderr, "kivio-testmenu: %s\n", error.what());
            return status_usage;
        }
    }
    const std::vector<testmenu::Input> inputs = testmenu::cabinet_inputs(labels, options.hd);
    std::optional<testmenu::PlayerScript> script;
    if (options.player) {
        std::vector<int> bits;
        for (const auto &input : inputs)
            bits.push_back(input.bit);
        try {
            script = testmenu::parse_player_script(*options.player, bits);
        } catch (const testmenu::ScriptError &error) {
            usage(std::string("--simulate-player: ") + error.what());
        }
    }
    // The report's file is checked before anything runs: a check whose
    // result could not be kept is not worth the operator's time.
    if (!options.report.empty()) {
        std::FILE *report = std::fopen(options.report.c_str(), "w");
        if (report == nullptr) {
            std::fprintf(stderr, "kivio-testmenu: cannot write the report %s: %s\n", options.report.c_str(),
                         std::strerror(errno));
            return status_usage;
        }
        std::fprintf(report, "kivio-testmenu %s report: the run is under way; this file is written again as each "
                             "check ends and at the end\n",
                     KIVIO_VERSION);
        std::fclose(report);
    }
#ifdef KIVIO_TESTMENU_SCREEN
    bool screen = !options.plain && on_terminal();
    if (std::string why; screen && !testmenu::terminal_draws(why)) {
        std::fprintf(stderr, "kivio-testmenu: %s: the line mode instead\n", why.c_str());
        screen = false;
    }
#else
    const bool screen = false; // a build with the line mode alone
    (void)on_terminal;
#endif
    if (!screen) {
#ifdef _WIN32
        // Windows has no line buffering (_IOLBF is full buffering there, and
        // without a size an invalid parameter): each line goes out as written.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGHUP
    std::signal(SIGHUP, on_signal);
#endif

    // The library is loaded before the simulated cabinet starts umockdev's
    // thread: a sanitizer's report on that thread, made while the loader is
    // busy, would wait on the loader for good.
    std::string problem;
    const testmenu::Library library = testmenu::load_library(options.library, problem);
    if (options.version)
        std::printf("kivio-testmenu %s\n", KIVIO_VERSION);
    if (library.handle == nullptr) {
        std::fprintf(stderr, "kivio-testmenu: %s\n", problem.c_str());
        return status_failed;
    }
    const std::string loaded = testmenu::loaded_line(testmenu::describe_library(library));
    if (options.version) {
        std::printf("%s\n", loaded.c_str());
        return 0;
    }
    // The library would hand a host's input library the menu's made-up
    // values: only beside a simulated cabinet, where it is the stand-in.
    if (const std::optional<std::string> input = testmenu::input_library_found()) {
        std::fprintf(stderr, "warning: %s found at %s: the library would call that input library with the test menu's "
                     "made-up values\n", testmenu::input_library_file, input->c_str());
        if (!options.simulate && !replaying) {
            std::fprintf(stderr, "kivio-testmenu: nothing was called; run the test menu from a folder of its own (the "
                                 "unpacked zip's), away from the host's\n");
            return status_failed;
        }
    }

    testmenu::ViewSetup setup;
    setup.hd = options.hd;
    setup.library = options.library;
    setup.inputs = inputs;
    setup.pad_check = options.pad_check;
    setup.lamp_check = options.lamp_check;
    setup.replay = replaying;
    setup.report = options.report;
    std::unique_ptr<testmenu::Simulation> simulation;
    if (options.simulate || replaying) {
        try {
            simulation = replaying ? testmenu::replay(options.replay, options.calls, &stop) : testmenu::simulate(*options.simulate, options.hd);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "kivio-testmenu: cannot %s the cabinet: %s\n", replaying ? "replay" : "simulate",
                         error.what());
            return status_failed;
        }
        // The library reads its settings from the current directory: there
        // the simulated cabinet's own.
        std::error_code error;
        fs::current_path(simulation->settings_dir(), error);
        if (error) {
            std::fprintf(stderr, "kivio-testmenu: cannot enter %s: %s\n", simulation->settings_dir().c_str(),
                         error.message().c_str());
            return status_failed;
        }
        // A capture that could not be read ahead (a FIFO) is seen here.
        if (replaying && options.calls.empty() && simulation->host_threads() > 1) {
            const std::size_t threads = simulation->host_threads();
            simulation.reset();
            std::fprintf(stderr,
                         "kivio-testmenu: the capture's calls were made on %zu host threads, which this menu "
                         "would replay on one, out of their order: save it to a file and replay it with kivio-replay "
                         "FILE\n",
                         threads);
            return status_threads;
        }
        setup.simulated = true;
        if (replaying)
            setup.title = std::string("replayed ") + testmenu::name_of(simulation->model()) + " cabinet";
        else if (*options.simulate)
            setup.title = std::string("simulated ") + testmenu::name_of(**options.simulate) + " cabinet";
        else
            setup.title = "simulated cabinet without a board";
        if (options.hd)
            setup.title += ", HD";
    } else {
        setup.title = "the board on the USB bus";
    }
    setup.notes.push_back(loaded);
    if (!options.simulate && !replaying) {
        if (const std::optional<std::string> missing = testmenu::usb_library_problem())
            setup.notes.push_back(*missing);
    }
    if (replaying) {
        // A longer capture is read as the replay goes: its first records counted.
        setup.notes.push_back("replay: " + options.replay + ", " + std::to_string(simulation->recorded_calls()) +
                              " host calls" +
                              (simulation->read_whole() ? ""
                                                        : " in its first " + std::to_string(sim::Replay::ahead) +
                                                              " records"));
        for (const std::string &note : simulation->replay_notes())
            setup.notes.push_back("replay: " + note);
    }

    // The library looks for the variable at kiv_io_init.
    if (!options.capture.empty()) {
#ifdef _WIN32
        _putenv_s("KIVIO_CAPTURE", options.capture.c_str());
#else
        setenv("KIVIO_CAPTURE", options.capture.c_str(), 1);
#endif
    }

    testmenu::Facts facts;
    testmenu::install_log_sinks(library, facts);

    testmenu::HostOptions host_options;
    host_options.hd = options.hd;
    host_options.frames = options.frames;
    host_options.unplug_after = options.unplug_after;
    host_options.lamp_check = options.lamp_check;
    host_options.lamp_step = std::chrono::milliseconds(options.lamp_step_ms);
    host_options.lamp_loop = options.lamp_loop;
    host_options.player = script;
    int status = 0;
    testmenu::WalkState walk;
#ifdef KIVIO_TESTMENU_SCREEN
    // The terminal is set up before the host's threads start.
    if (screen && !testmenu::open_screen()) {
        std::fprintf(stderr, "kivio-testmenu: this terminal cannot draw the screen: the line mode instead\n");
        screen = false;
    }
#endif
    {
        // kiv_io_init runs on the host's poll thread, while the view already
        // shows that it is starting.
        testmenu::Host host(library, facts, simulation.get(), labels, host_options);
        if (options.pad_check)
            facts.start_pad_check(inputs);
        host.start();
        if (screen) {
#ifdef KIVIO_TESTMENU_SCREEN
            testmenu::run_screen(facts, host, labels, setup, stop);
#endif
        } else {
            testmenu::run_plain(facts, host, labels, setup, stop);
        }
        host.stop();
        walk = host.walk();
    }
    // A replay makes the capture's own kiv_io_fini.
    if (!replaying)
        library.fini();
    if (replaying) {
        // What the replay dropped and what the form cannot show, as far as
        // the capture was read by the end: what its first records did not say.
        for (const std::string &note : simulation->replay_notes()) {
            const std::string line = "replay: " + note;
            if (std::find(setup.notes.begin(), setup.notes.end(), line) != setup.notes.end())
                continue;
            std::printf("%s\n", line.c_str());
            setup.notes.push_back(line);
        }
    }
    const testmenu::Facts::Snapshot shot = facts.snapshot();
    testmenu::print_summary(stdout, shot, walk, setup);
    for (const std::string &line : testmenu::board_info(shot))
        std::printf("%s\n", line.c_str());
    if (!options.report.empty() && !testmenu::write_report(options.report, shot, walk, setup, labels, problem)) {
        std::fprintf(stderr, "kivio-testmenu: %s\n", problem.c_str());
        status = status_failed;
    }
    if (replaying) {
        // The verdict: a test's, from the operator's seat.
        // Past the end of a damaged capture the library goes on alone: that is
        // the damage's, not the library's.
        const std::optional<sim::CaptureDamage> damage = simulation->damage();
        std::vector<sim::Divergence> divergences;
        for (const sim::Divergence &divergence : simulation->divergences())
            if (!damage || divergence.record != 0)
                divergences.push_back(divergence);
        if (divergences.empty() && damage) {
            std::printf("replay: %s\n", damage->describe(simulation->records()).c_str());
            status = status == 0 ? status_damaged : status;
        } else if (divergences.empty()) {
            std::printf("replay: as recorded\n");
        } else {
            std::printf("replay: diverged from the capture, first at %s\n", divergences.front().describe().c_str());
            status = status == 0 ? status_diverged : status;
        }
    } else if (status == 0 && !shot.ever_found) {
        status = status_no_board;
    } else if (status == 0) {
        // Each check run says whether it passed.
        const bool pads_failed =
            shot.pad_check && !testmenu::summarize(shot.pad_check->entries(testmenu::facts_now(shot))).passed();
        const bool lamps_failed = walk.stepped > 0 && !testmenu::summarize(walk).passed();
        status = pads_failed && lamps_failed ? status_checks
                 : pads_failed               ? status_pads
                 : lamps_failed              ? status_lamps
                                             : 0;
    }
    // A console window of the program's own closes with it: the last lines
    // stay until a key.
    if (testmenu::KeyInput::own_window()) {
        std::printf("press a key to close this window\n");
        std::fflush(stdout);
        testmenu::KeyInput input;
        while (!input.wait(1000))
            ;
    }
    return status;
}
