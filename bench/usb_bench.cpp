// Whole calls through the exports against the simulated cabinet: what a poll
// and a lamp command cost the host's thread, and how many heap allocations
// each makes. The figures include umockdev's emulation of the bus (about
// 0.4 ms a transfer), so they bound the library's own cost from above.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "allocation_counter.h"
#include "board/packet.h"
#include "cabinet.h"
#include "kivio.h"

namespace {
void quiet(const char *, const char *, ...) {}

struct Bench {
    Bench()
    {
        board = &cabinet.plug(sim::Model::P2IO);
        kiv_io_set_loggers(quiet, quiet, quiet, quiet);
        if (!kiv_io_init(nullptr, nullptr, nullptr))
            std::fprintf(stderr, "no simulated board found\n");
    }
    sim::Cabinet cabinet;
    sim::Board *board = nullptr;
};

Bench &bench()
{
    static Bench instance;
    return instance;
}

void report_allocations(benchmark::State &state, std::uint64_t start)
{
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations_so_far() - start), benchmark::Counter::kAvgIterations);
}

void read_pad(benchmark::State &state)
{
    sim::Board &board = *bench().board;
    board.set_input_form(state.range(0) == 0 ? sim::InputForm::Long12 : sim::InputForm::Packets);
    // Warm up before counting: the first calls run the lamp refresh once.
    for (int i = 0; i < 20; ++i)
        kiv_io_read_pad();
    const std::uint64_t start = allocations_so_far();
    for (auto _ : state)
        benchmark::DoNotOptimize(kiv_io_read_pad());
    report_allocations(state, start);
    state.SetLabel(state.range(0) == 0 ? "one 12-byte read" : "three 4-byte reads");
}
BENCHMARK(read_pad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void set_lights_p3io(benchmark::State &state)
{
    bench();
    std::uint32_t word = 0;
    kiv_io_set_lights_p3io(word);
    const std::uint64_t start = allocations_so_far();
    for (auto _ : state)
        kiv_io_set_lights_p3io(++word & 0xF3);
    report_allocations(state, start);
}
BENCHMARK(set_lights_p3io)->Unit(benchmark::kMicrosecond)->UseRealTime();

void set_lights_extio_unchanged(benchmark::State &state)
{
    bench();
    kiv_io_set_lights_extio(0x80000);
    const std::uint64_t start = allocations_so_far();
    for (auto _ : state)
        kiv_io_set_lights_extio(0x80000);
    report_allocations(state, start);
}
BENCHMARK(set_lights_extio_unchanged);
} // namespace

BENCHMARK_MAIN();
