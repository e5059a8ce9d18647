// kivio-testmenu: loads the library as a host does and shows what it sees:
// the board found, every pad bit, the lamp words and what the boards took,
// the SD/HD decision and the log.
//
// With --simulate the cabinet is simulated in this process, beneath the real
// libusb (on Windows, in the stand-in libusb0.dll beside the program, found
// only then); without it the library talks to whatever is on the USB bus.
#ifndef _WIN32
#  include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "facts.h"
#include "host.h"
#include "labels.h"
#include "library.h"
#include "simulation.h"
#include "views.h"

namespace {
std::atomic<bool> stop{false};

void on_signal(int) { stop.store(true); }

constexpr const char *usage_text = "usage: kivio-testmenu [--simulate dragon|chimera|p2io] [--hd] [--cycle-lamps]\n"
                                   "                      [--library PATH] [--labels FILE] [--plain] [--frames N]\n"
                                   "                      [--unplug-after N] [--capture FILE] [--replay FILE]\n";

// The library this program was built or installed with: an installed test
// menu finds it in the library folder beside its own, the one in the build
// tree where the build put it.
std::string default_library()
{
#ifdef KIVIO_INSTALLED_LIBRARY
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = self.parent_path() / KIVIO_INSTALLED_LIBRARY;
        if (std::filesystem::exists(installed, error))
            return installed.lexically_normal().string();
    }
#endif
    return KIVIO_DEFAULT_LIBRARY;
}

struct Options {
    std::optional<sim::Model> simulate;
    bool hd = false;
    bool cycle_lamps = false;
    bool plain = false;
    std::string library = default_library();
    std::string labels;
    long frames = -1;
    long unplug_after = -1;
    std::string capture; // absolute: the simulation changes the folder
    std::string replay;  // the same
};

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "kivio-testmenu: %s\n%s", problem.c_str(), usage_text);
    std::exit(2);
}

long whole_number(const std::string &option, const std::string &text)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0)
        usage(option + " takes a whole number");
    return value;
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--simulate") {
            const std::string model = value();
            options.simulate = testmenu::simulated_model(model);
            if (!options.simulate)
                usage("unknown board model " + model);
        } else if (arg == "--hd") {
            options.hd = true;
        } else if (arg == "--cycle-lamps") {
            options.cycle_lamps = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--library") {
            options.library = value();
        } else if (arg == "--labels") {
            options.labels = value();
        } else if (arg == "--frames") {
            options.frames = whole_number(arg, value());
        } else if (arg == "--unplug-after") {
            options.unplug_after = whole_number(arg, value());
        } else if (arg == "--capture") {
            options.capture = std::filesystem::absolute(value()).string();
        } else if (arg == "--replay") {
            options.replay = std::filesystem::absolute(value()).string();
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s", usage_text);
            std::exit(0);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.unplug_after >= 0 && !options.simulate)
        usage("--unplug-after needs --simulate");
    // A replay's host calls, board and pads are the capture's.
    if (!options.replay.empty() && (options.simulate || options.hd || options.cycle_lamps || options.frames >= 0))
        usage("--replay takes its cabinet, its pads and its lamp words from the capture");
    return options;
}

#ifdef _WIN32
// The stand-in libusb0.dll beside the program serves the simulated boards.
void ensure_preload(char **) {}
bool on_terminal() { return false; }
#else
// The simulation reaches libusb only through umockdev's preload, which must
// be there from the start of the process: start again with it.
void ensure_preload(char **argv)
{
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        return;
    std::string value = "libumockdev-preload.so.0";
    if (preload != nullptr && *preload != '\0')
        value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("kivio-testmenu: cannot start again with the USB simulation");
    std::exit(1);
}
bool on_terminal() { return isatty(STDOUT_FILENO) != 0; }
#endif
} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const bool replaying = !options.replay.empty();
    if (options.simulate || replaying)
        ensure_preload(argv);

    testmenu::Labels labels;
    if (!options.labels.empty()) {
        try {
            labels = testmenu::load_labels(options.labels);
        } catch (const testmenu::LabelError &error) {
            std::fprintf(stderr, "kivio-testmenu: %s\n", error.what());
            return 2;
        }
    }
#ifdef KIVIO_TESTMENU_SCREEN
    const bool screen = !options.plain && on_terminal();
#else
    const bool screen = false; // a build with the line mode alone
    (void)on_terminal;
#endif
    if (!screen)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    if (library.handle == nullptr) {
        std::fprintf(stderr, "kivio-testmenu: %s\n", problem.c_str());
        return 1;
    }

    testmenu::ViewSetup setup;
    setup.hd = options.hd;
    std::unique_ptr<testmenu::Simulation> simulation;
    if (options.simulate || replaying) {
        try {
            simulation = replaying ? std::make_unique<testmenu::Simulation>(options.replay)
                                   : std::make_unique<testmenu::Simulation>(*options.simulate, options.hd);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "kivio-testmenu: cannot %s the cabinet: %s\n", replaying ? "replay" : "simulate",
                         error.what());
            return 1;
        }
        // The library reads its settings from the current directory: there
        // the simulated cabinet's own.
        std::error_code error;
        std::filesystem::current_path(simulation->settings_dir(), error);
        if (error) {
            std::fprintf(stderr, "kivio-testmenu: cannot enter %s: %s\n", simulation->settings_dir().c_str(),
                         error.message().c_str());
            return 1;
        }
        setup.simulated = true;
        if (replaying)
            setup.title = std::string("replayed ") + testmenu::name_of(simulation->model()) + " cabinet";
        else
            setup.title = std::string("simulated ") + testmenu::name_of(*options.simulate) + " cabinet" +
                          (options.hd ? ", HD" : "");
    } else {
        setup.title = "the board on the USB bus";
    }
    if (!screen) {
        std::printf("%s\n", setup.title.c_str());
        std::printf("library: %s\n", options.library.c_str());
    }

    if (replaying && !screen)
        std::printf("replay: %s, %zu host calls\n", options.replay.c_str(), simulation->recorded_calls());

    testmenu::Facts facts;
    testmenu::install_log_sinks(library, facts);
    // The library looks for the variable at kiv_io_init.
    if (!options.capture.empty()) {
#ifdef _WIN32
        _putenv_s("KIVIO_CAPTURE", options.capture.c_str());
#else
        setenv("KIVIO_CAPTURE", options.capture.c_str(), 1);
#endif
    }
    // A replay makes the capture's own kiv_io_init, and its kiv_io_fini.
    if (!replaying) {
        const bool found = library.init(nullptr, nullptr, nullptr);
        if (!screen)
            std::printf("kiv_io_init: %s\n", found ? "board found" : "no board");
    }

    testmenu::HostOptions host_options;
    host_options.hd = options.hd;
    host_options.cycle_lamps = options.cycle_lamps;
    host_options.frames = options.frames;
    host_options.unplug_after = options.unplug_after;
    int status = 0;
    {
        testmenu::Host host(library, facts, simulation.get(), host_options);
        if (simulation)
            simulation->start_player();
        host.start();
        if (screen) {
#ifdef KIVIO_TESTMENU_SCREEN
            if (!testmenu::run_screen(facts, host, labels, setup, stop)) {
                std::fprintf(stderr, "kivio-testmenu: cannot use this terminal; try --plain\n");
                status = 1;
            }
#endif
        } else {
            testmenu::run_plain(facts, host, labels, setup, stop);
        }
        host.stop();
    }
    if (!replaying)
        library.fini();
    testmenu::print_summary(stdout, facts.snapshot());
    if (replaying) {
        // The verdict: a test's, from the operator's seat.
        const std::vector<sim::Divergence> divergences = simulation->divergences();
        if (divergences.empty()) {
            std::printf("replay: as recorded\n");
        } else {
            std::printf("replay: diverged from the capture, first at %s\n", divergences.front().describe().c_str());
            status = status == 0 ? 3 : status;
        }
    }
    return status;
}
