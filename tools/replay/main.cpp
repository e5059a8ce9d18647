// kivio-replay: the library, linked in, run again through a capture it made.
// Each recorded host thread makes its calls on a thread of its own, and the
// seam's table answers every libusb call, serial operation and pause from
// the capture in the recorded order (sim/replay_order.h). Time is virtual
// unless --paced. The capture is read as the replay goes: a file, or a FIFO
// a capture runs into (its writer waited for 5 s); SIGINT and SIGTERM end it.
//
//   kivio-replay [--paced] [--hd VARIANT] FILE
//
// Prints "replay: as recorded" or the first divergence; exit status 0, 3
// when the replay went otherwise than the capture, 8 when the capture is
// damaged and what came before the damage replayed as recorded, 1 when the
// capture cannot be read (or the replay was interrupted), 2 for a wrong
// command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kivio.h"
#include "linked_exports.h"
#include "replay_order.h"
#include "replay_outside.h"

namespace {

// SIGINT and SIGTERM end the reading of the capture and the replay.
std::atomic<bool> stop{false};

void on_signal(int) { stop.store(true); }

constexpr int status_unreadable = 1;
constexpr int status_usage = 2;
constexpr int status_diverged = 3;
constexpr int status_damaged = 8;

int usage(const char *problem)
{
    if (problem != nullptr)
        std::fprintf(stderr, "kivio-replay: %s\n", problem);
    std::fprintf(stderr, "usage: kivio-replay [--paced] [--hd VARIANT] FILE\n"
                         "  --paced        the recorded gaps between calls and the library's pauses take their time\n"
                         "  --hd VARIANT   the settings file's HD line, over what the capture read\n"
                         "FILE: a capture file, or a FIFO a capture runs into (its writer waited for 5 s)\n"
                         "exit status: 0 replayed as recorded, 3 diverged, 8 the capture is damaged and what\n"
                         "came before the damage replayed as recorded, 1 the capture cannot be read or the\n"
                         "replay was interrupted, 2 usage\n");
    return status_usage;
}

// The folder the library reads its settings file from during the replay.
class Folder {
public:
    Folder()
    {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("kivio-replay-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_))
                break;
        }
        before_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::current_path(before_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

private:
    std::filesystem::path path_, before_;
};

const sim::Exports linked = host::linked_exports();

} // namespace

int main(int argc, char **argv)
{
    sim::OrderOptions options;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--paced") {
            options.paced = true;
        } else if (arg == "--hd" || arg.rfind("--hd=", 0) == 0) {
            if (arg == "--hd" && i + 1 >= argc)
                return usage("--hd takes the HD line's value");
            options.hd_variant = arg == "--hd" ? argv[++i] : arg.substr(5);
        } else if (arg == "-h" || arg == "--help") {
            usage(nullptr);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (file.empty()) {
            file = std::filesystem::absolute(arg).string();
        } else {
            return usage("one capture at a time");
        }
    }
    if (file.empty())
        return usage("no capture named");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    options.stop = &stop;
    sim::CaptureOpening opening;
    opening.stop = &stop;
    opening.say = [](const std::string &text) { std::fprintf(stderr, "kivio-replay: %s\n", text.c_str()); };
    std::unique_ptr<sim::OrderedReplay> replay;
    try {
        replay = sim::OrderedReplay::from_file(file, options, opening);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "kivio-replay: cannot read %s: %s\n", file.c_str(), failure.what());
        return status_unreadable;
    }
    // The first records are read: a capture with calls has one among them.
    if (replay->counts().calls == 0) {
        std::fprintf(stderr, "kivio-replay: %s holds no host calls to make\n", file.c_str());
        return status_unreadable;
    }

    const auto start = std::chrono::steady_clock::now();
    try {
        Folder folder;
        if (const auto settings = replay->settings_text())
            std::ofstream("zorvane.ini", std::ios::binary) << *settings;
        sim::ReplayOutside outside(*replay);
        replay->run(linked);
    } catch (const std::exception &failure) {
        // A signal stops the reading as well: the replay was cut short, not
        // the file found unreadable.
        if (stop.load())
            std::fprintf(stderr, "kivio-replay: interrupted\n");
        else
            std::fprintf(stderr, "kivio-replay: cannot read %s: %s\n", file.c_str(), failure.what());
        return status_unreadable;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stop.load()) {
        std::fprintf(stderr, "kivio-replay: interrupted\n");
        return status_unreadable;
    }

    const sim::OrderedReplay::Counts counts = replay->counts();
    std::printf("replayed %zu calls on %zu threads, %zu libusb calls, %zu serial operations, %zu pauses in %.2f s\n",
                counts.calls, counts.threads, counts.usb, counts.serial, counts.pauses, seconds);
    // Past the end of a damaged capture the library goes on alone: that is
    // the damage's, not the library's.
    const sim::RecordSummary summary = replay->summary();
    std::vector<sim::Divergence> divergences;
    for (const sim::Divergence &divergence : replay->divergences())
        if (!summary.damage || divergence.record != 0)
            divergences.push_back(divergence);
    if (divergences.empty() && summary.damage) {
        std::printf("replay: %s\n", summary.damage->describe(summary.records).c_str());
        return status_damaged;
    }
    if (divergences.empty()) {
        std::printf("replay: as recorded\n");
        return 0;
    }
    std::printf("replay: diverged from the capture, first at %s\n", divergences.front().describe().c_str());
    for (std::size_t i = 1; i < divergences.size() && i < 10; ++i)
        std::printf("  then at %s\n", divergences[i].describe().c_str());
    return status_diverged;
}
