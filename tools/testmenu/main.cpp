// kivio-testmenu: loads the library as a host does and shows what it sees.
//
//   kivio-testmenu [--simulate dragon|chimera|p2io] [--hd] [--cycle-lamps]
//                  [--library PATH] [--frames N]
//
// With --simulate the cabinet is simulated in this process, beneath the real
// libusb; without it the library talks to whatever is on the USB bus.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cabinet.h"
#include "kivio.h"

namespace {
std::atomic<bool> stop{false};

void on_signal(int) { stop.store(true); }

struct Options {
    std::optional<sim::Model> simulate;
    bool hd = false;
    bool cycle_lamps = false;
    std::string library = KIVIO_DEFAULT_LIBRARY;
    long frames = -1;
};

[[noreturn]] void usage(const char *problem)
{
    std::fprintf(stderr,
                 "kivio-testmenu: %s\n"
                 "usage: kivio-testmenu [--simulate dragon|chimera|p2io] [--hd] [--cycle-lamps]\n"
                 "                      [--library PATH] [--frames N]\n",
                 problem);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--simulate") {
            const std::string model = value();
            if (model == "dragon")
                options.simulate = sim::Model::Dragon;
            else if (model == "chimera")
                options.simulate = sim::Model::Chimera;
            else if (model == "p2io")
                options.simulate = sim::Model::P2IO;
            else
                usage(("unknown board model " + model).c_str());
        } else if (arg == "--hd") {
            options.hd = true;
        } else if (arg == "--cycle-lamps") {
            options.cycle_lamps = true;
        } else if (arg == "--library") {
            options.library = value();
        } else if (arg == "--frames") {
            char *end = nullptr;
            const std::string text = value();
            options.frames = std::strtol(text.c_str(), &end, 10);
            if (*end != '\0' || options.frames < 0)
                usage("--frames takes a whole number");
        } else if (arg == "--help" || arg == "-h") {
            usage("loads the I/O library and shows the pads and the log");
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return options;
}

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

void print_line(const char *sink, const char *tag, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::printf("%-7s %s: %s\n", sink, tag, text);
    std::fflush(stdout);
}

#define TESTMENU_SINK(name)                                                                                        \
    void sink_##name(const char *tag, const char *format, ...)                                                     \
    {                                                                                                              \
        va_list args;                                                                                              \
        va_start(args, format);                                                                                    \
        print_line(#name, tag, format, args);                                                                      \
        va_end(args);                                                                                              \
    }
TESTMENU_SINK(verbose)
TESTMENU_SINK(info)
TESTMENU_SINK(warning)
TESTMENU_SINK(error)

struct Library {
    void *handle = nullptr;
    decltype(&kiv_io_set_loggers) set_loggers = nullptr;
    decltype(&kiv_io_init) init = nullptr;
    decltype(&kiv_io_read_pad) read_pad = nullptr;
    decltype(&kiv_io_set_lights_p3io) set_lights_p3io = nullptr;
    decltype(&kiv_io_set_lights_extio) set_lights_extio = nullptr;
    decltype(&kiv_io_fini) fini = nullptr;
};

Library load(const std::string &path)
{
    Library library;
    library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        std::fprintf(stderr, "kivio-testmenu: %s\n", dlerror());
        std::exit(1);
    }
    auto find = [&](auto &pointer, const char *name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library.handle, name));
        if (pointer == nullptr) {
            std::fprintf(stderr, "kivio-testmenu: %s has no %s\n", path.c_str(), name);
            std::exit(1);
        }
    };
    find(library.set_loggers, "kiv_io_set_loggers");
    find(library.init, "kiv_io_init");
    find(library.read_pad, "kiv_io_read_pad");
    find(library.set_lights_p3io, "kiv_io_set_lights_p3io");
    find(library.set_lights_extio, "kiv_io_set_lights_extio");
    find(library.fini, "kiv_io_fini");
    return library;
}

std::string set_bits(std::uint32_t word)
{
    std::string text;
    for (int bit = 0; bit < 32; ++bit) {
        if ((word & (1u << bit)) == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(bit);
    }
    return text.empty() ? "-" : text;
}

// The simulated player: steps on one input after another, a few polls each,
// with every input released in between.
class Stepper {
public:
    explicit Stepper(sim::Board &board) : board_(board) {}

    void step(long poll)
    {
        if (poll % polls_per_step != 0)
            return;
        const long index = poll / polls_per_step;
        std::uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
        if (index % 2 == 1) {
            const int input = static_cast<int>((index / 2) % 24); // byte 1 to 3, bit 0 to 7
            bytes[input / 8] = static_cast<std::uint8_t>(~(1u << (input % 8)));
        }
        board_.set_inputs(bytes[0], bytes[1], bytes[2]);
    }

private:
    static constexpr long polls_per_step = 5;
    sim::Board &board_;
};

// With --cycle-lamps, the next P3IO lamp bit every so many polls.
constexpr long lamp_polls = 10;
} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (options.simulate)
        ensure_preload(argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::unique_ptr<sim::Cabinet> cabinet;
    sim::Board *board = nullptr;
    if (options.simulate) {
        cabinet = std::make_unique<sim::Cabinet>();
        board = &cabinet->plug(*options.simulate);
        std::printf("simulated cabinet: %s board%s\n", sim::name_of(*options.simulate), options.hd ? ", HD" : "");
    }

    const Library library = load(options.library);
    std::printf("library: %s\n", options.library.c_str());
    library.set_loggers(sink_verbose, sink_info, sink_warning, sink_error);
    const bool found = library.init(nullptr, nullptr, nullptr);
    std::printf("kiv_io_init: %s\n", found ? "board found" : "no board");
    // What the host of each cabinet sends first: an HD cabinet's lamp word
    // carries bits 2 and 3, an SD cabinet's EXTIO word bit 14.
    if (options.hd)
        library.set_lights_p3io(0x0C);
    else if (options.cycle_lamps)
        library.set_lights_extio(1u << 14);

    std::optional<Stepper> stepper;
    if (board != nullptr)
        stepper.emplace(*board);

    const auto start = std::chrono::steady_clock::now();
    std::uint32_t shown = 0;
    long polls = 0;
    std::optional<std::uint8_t> lamps_shown;
    while (!stop.load() && (options.frames < 0 || polls < options.frames)) {
        if (stepper)
            stepper->step(polls);
        if (options.cycle_lamps && polls % lamp_polls == 0) {
            const std::uint32_t p3io = 1u << ((polls / lamp_polls) % 8);
            std::printf("set p3io 0x%02x\n", p3io);
            library.set_lights_p3io(p3io);
        }
        if (board != nullptr) {
            if (const auto lamps = board->lamps(); lamps && lamps->lit != lamps_shown) {
                std::printf("cabinet lamps lit: %s\n", set_bits(lamps->lit).c_str());
                lamps_shown = lamps->lit;
            }
        }
        const std::uint32_t word = library.read_pad();
        ++polls;
        if (word != shown || polls == 1) {
            std::printf("poll %6ld  pad 0x%08x  active: %s\n", polls, word, set_bits(word).c_str());
            shown = word;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld polls in %.2f s (%.0f polls/s)\n", polls, seconds, seconds > 0 ? polls / seconds : 0.0);

    library.fini();
    return 0;
}
