// The pure work of the per-call paths, with the C++ allocations each makes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "allocation_counter.h"
#include "board/input_poll.h"
#include "board/packet.h"
#include "lamps/extio.h"
#include "lamps/lamp_tables.h"

namespace {
// Reports the allocations per iteration of the loop it wraps.
class AllocationReport {
public:
    explicit AllocationReport(benchmark::State &state) : state_(state), start_(allocations_so_far()) {}
    // Runs when the benchmark function returns, after its loop has ended. kAvgIterations divides
    // the difference by the iteration count, so 2000 allocations over 1000 iterations show as 2.
    ~AllocationReport()
    {
        state_.counters["allocs/call"] =
            benchmark::Counter(static_cast<double>(allocations_so_far() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &state_;
    std::uint64_t start_;
};

void decode_pad(benchmark::State &state)
{
    // The eight bytes not listed are zero.
    std::uint8_t frame[12] = {0x80, 0x7E, 0xBD, 0xE3};
    // Declared after the input and just before the loop, so allocations made during setup fall
    // before the starting count.
    AllocationReport report(state);
    for (auto _ : state) {
        // Makes the compiler assume the bytes may have changed, so it cannot work the result out
        // once and reuse it.
        benchmark::DoNotOptimize(frame);
        benchmark::DoNotOptimize(decode_pad_word(frame, true));
    }
}
BENCHMARK(decode_pad);

void assemble_three_packets(benchmark::State &state)
{
    const std::uint8_t packets[3][4] = {{0x80, 0xFE, 0xFF, 0xFF}, {1, 2, 3, 4}, {5, 6, 7, 8}};
    AllocationReport report(state);
    for (auto _ : state) {
        // A new assembler each iteration starts without the previous frame's packets; its
        // construction is part of the measured cost.
        FrameAssembler assembler;
        for (const auto &packet : packets)
            benchmark::DoNotOptimize(assembler.add_read(packet, 4));
        benchmark::DoNotOptimize(assembler.frame()[1]);
    }
}
BENCHMARK(assemble_three_packets);

void escape_lamp_packet(benchmark::State &state)
{
    const std::uint8_t packet[] = {0xAA, 0x07, 0x05, 0x24, 0xFF, 0x00, 0x00, 0x00, 0xAA};
    std::uint8_t wire[transmit_buffer_size];
    AllocationReport report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(escape_packet(packet, wire, sizeof wire));
        // Forces pending writes out to memory, so filling the buffer still counts as work although
        // nothing here reads it.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(escape_lamp_packet);

void reassemble_reply(benchmark::State &state)
{
    // A lamp command's reply with two escaped bytes, split over two reads.
    const std::uint8_t first[] = {0x12, 0xAA, 0x05, 0x05, 0x24};
    // Both escaped pairs, 0xFF 0x55 and 0xFF 0x00, lie whole in this read; the split does not cut
    // a pair.
    const std::uint8_t second[] = {0xFF, 0x55, 0xFF, 0x00, 0x01};
    std::uint8_t receive[receive_area_size];
    AllocationReport report(state);
    for (auto _ : state) {
        // Built anew each iteration over the same receive buffer, which is not cleared in between.
        ResponseReassembly reassembly(receive, sizeof receive, fresh_response_expected, false);
        reassembly.add_read(first, sizeof first);
        reassembly.add_read(second, sizeof second);
        benchmark::DoNotOptimize(reassembly.finish());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(reassemble_reply);

void extio_frame(benchmark::State &state)
{
    // Not const, so that DoNotOptimize can treat it as changed on each pass.
    std::uint32_t word = 0x78784000;
    AllocationReport report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(word);
        benchmark::DoNotOptimize(build_extio_frame(word));
    }
}
BENCHMARK(extio_frame);

void lamp_byte_hd_override(benchmark::State &state)
{
    std::uint32_t word = 0xFF;
    AllocationReport report(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(word);
        benchmark::DoNotOptimize(lamp_byte(hd_override_lamps, word));
    }
}
BENCHMARK(lamp_byte_hd_override);
} // namespace

// Stays outside the unnamed namespace because it defines main, which runs the benchmarks
// registered above.
BENCHMARK_MAIN();
