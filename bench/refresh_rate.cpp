// kivio-refresh-rate: how often the poll's lamp refresh reaches the board on a
// simulated P2IO cabinet whose EXTIO words go through the pass-through, while
// another host thread sends lamp and EXTIO words. One refresh is due every 16
// answered polls; the board's lamp commands less the host's own lamp words
// are the refreshes. Run with libumockdev-preload.so.0 preloaded, from a
// folder without a settings file (each model's defaults: the pass-through).
// Each measurement runs in a child process of its own, on a cabinet of its
// own.
//
//   kivio-refresh-rate [ROUNDS]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cabinet.h"
#include "kivio.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void quiet(const char *, const char *, ...) {}

enum class Load {
    Idle,         // no other thread
    HostLike,     // one lamp word and one EXTIO word each 16 ms
    ExtioFlatOut, // EXTIO words without a pause, no lamp word
};

const char *name_of(Load load)
{
    switch (load) {
    case Load::Idle:
        return "idle";
    case Load::HostLike:
        return "host-like: a lamp word and an EXTIO word each 16 ms";
    case Load::ExtioFlatOut:
        return "EXTIO words flat out";
    }
    return "?";
}

struct Result {
    double refreshes_per_16 = 0;
    double lamp_words_per_s = 0;
    double extio_words_per_s = 0;
};

Result measure(bool hd, Load load, int rounds)
{
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    kiv_io_set_loggers(quiet, quiet, quiet, quiet);
    if (!kiv_io_init(nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "no simulated board found\n");
        std::exit(1);
    }
    // An HD word hands over to the HD writer, whose first step is the EXTIO
    // override; its HD bits stay set, so bit 14 stays forced on.
    const std::uint32_t lamp_words[2] = {hd ? 0x05u : 0x01u, hd ? 0x06u : 0x02u};
    if (hd)
        kiv_io_set_lights_p3io(0x0C);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> lamp_calls{0}, extio_calls{0};
    std::thread host([&] {
        auto next = Clock::now();
        for (std::uint32_t n = 0; !stop.load(); ++n) {
            if (load == Load::Idle) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (load == Load::HostLike) {
                kiv_io_set_lights_p3io(lamp_words[n & 1]);
                lamp_calls.fetch_add(1);
            }
            // A changing word, so that every call reaches the board.
            kiv_io_set_lights_extio((n & 1) ? 0x10u << 24 : 0x20u << 24);
            extio_calls.fetch_add(1);
            if (load == Load::HostLike) {
                // A frame that overran (an EXTIO word through the pass-through
                // takes 38 ms) is not made up for.
                next = std::max(next + 16ms, Clock::now());
                std::this_thread::sleep_until(next);
            }
        }
    });
    std::this_thread::sleep_for(200ms);

    constexpr int block = 1600; // a multiple of 16
    std::uint64_t polls = 0, refreshes = 0, lamps = 0, extio = 0;
    double seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        board.clear_events();
        const std::uint64_t lamps_before = lamp_calls.load();
        const std::uint64_t extio_before = extio_calls.load();
        const auto start = Clock::now();
        for (int i = 0; i < block; ++i)
            kiv_io_read_pad();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t host_lamps = lamp_calls.load() - lamps_before;
        std::uint64_t on_wire = 0;
        for (const sim::Bytes &packet : board.packets())
            on_wire += packet.size() > 3 && packet[3] == 0x24 ? 1 : 0;
        refreshes += on_wire > host_lamps ? on_wire - host_lamps : 0;
        polls += block;
        lamps += host_lamps;
        extio += extio_calls.load() - extio_before;
    }
    stop.store(true);
    host.join();
    kiv_io_fini();
    return {16.0 * static_cast<double>(refreshes) / static_cast<double>(polls), static_cast<double>(lamps) / seconds,
            static_cast<double>(extio) / seconds};
}
} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    std::printf("the lamp refresh on P2IO, EXTIO through the pass-through, %d rounds of 1600 polls\n", rounds);
    std::printf("| cabinet | load | refreshes per 16 polls | host lamp words/s | host EXTIO words/s |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const bool hd : {true, false}) {
        for (const Load load : {Load::Idle, Load::HostLike, Load::ExtioFlatOut}) {
            const pid_t child = fork();
            if (child == 0) {
                const Result r = measure(hd, load, rounds);
                std::printf("| %s | %s | %.2f | %.0f | %.0f |\n", hd ? "HD" : "SD", name_of(load), r.refreshes_per_16,
                            r.lamp_words_per_s, r.extio_words_per_s);
                std::fflush(stdout);
                _exit(0);
            }
            if (child > 0)
                waitpid(child, nullptr, 0);
        }
    }
    return 0;
}
