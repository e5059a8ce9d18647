// kivio-figures: what the library costs a host, each figure set beside a raw
// libusb 0.1 loop doing the same transfers on the same simulated board in the
// same process, the two run in alternating blocks. The machine is shared and
// its speed wanders; a ratio of loops that took turns holds where absolute
// times do not. Run with libumockdev-preload.so.0 preloaded (scripts/bench).
//
//   kivio-figures poll          poll period: library against raw, idle and loaded
//   kivio-figures lamps         lamp words per second, allocations per call
//   kivio-figures unplugged N   cost of a poll while the board is gone, N other devices
//   kivio-figures detect MODEL  detection and reconnection time
//   kivio-figures capture [N]   poll period and lamp words with a capture on and off, N rounds
//   kivio-figures cpu           the calls for callgrind to count (scripts/bench)
//
// With --csv FILE each figure's samples also go to FILE, a line a sample:
// figure,group,series,unit,value (scripts/bench plots them).
#include <usb.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "cabinet.h"
#include "kivio.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> log_lines{0};
void count_line(const char *, const char *, ...) { log_lines.fetch_add(1, std::memory_order_relaxed); }

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Durations of one kind of call, in microseconds.
class Samples {
public:
    void add(double us) { values_.push_back(us); }
    double quantile(double q)
    {
        if (values_.empty())
            return 0;
        std::sort(values_.begin(), values_.end());
        const std::size_t index = std::min(values_.size() - 1, static_cast<std::size_t>(q * values_.size()));
        return values_[index];
    }
    double max() { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }
    double mean()
    {
        double sum = 0;
        for (double v : values_)
            sum += v;
        return values_.empty() ? 0 : sum / static_cast<double>(values_.size());
    }
    std::size_t size() const { return values_.size(); }
    const std::vector<double> &values() const { return values_; }

private:
    std::vector<double> values_;
};

// The samples' file (--csv), or none.
std::FILE *data_file = nullptr;

void write_samples(const char *figure, const char *group, const char *series, const char *unit,
                   const std::vector<double> &values)
{
    if (data_file == nullptr)
        return;
    for (double v : values)
        std::fprintf(data_file, "%s,%s,%s,%s,%.3f\n", figure, group, series, unit, v);
}

void write_samples(const char *figure, const char *group, const char *series, const char *unit, const Samples &s)
{
    write_samples(figure, group, series, unit, s.values());
}

void write_value(const char *figure, const char *group, const char *series, const char *unit, double value)
{
    write_samples(figure, group, series, unit, std::vector<double>{value});
}

void print_ratio(const char *what, double library, double raw)
{
    std::printf("  %-44s %10.1f us %10.1f us   ratio %.3f\n", what, library, raw, raw > 0 ? library / raw : 0.0);
}

// The raw loop's own handle on the board the library has open.
usb_dev_handle *open_raw(sim::UsbIds ids)
{
    usb_find_busses();
    usb_find_devices();
    for (usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            if (device->descriptor.idVendor == ids.vendor && device->descriptor.idProduct == ids.product)
                return usb_open(device);
    return nullptr;
}

// The P2IO lamp command 0x24 as the library puts it on the wire.
constexpr std::uint8_t raw_lamp_packet[] = {0xAA, 0x04, 0x01, 0x24, 0x00, 0xFE};

void raw_exchange(usb_dev_handle *raw)
{
    char reply[64];
    usb_bulk_write(raw, 0x02, reinterpret_cast<char *>(const_cast<std::uint8_t *>(raw_lamp_packet)),
                   sizeof raw_lamp_packet, 1000);
    usb_bulk_read(raw, 0x81, reply, sizeof reply, 1000);
}

// The P2IO pass-through of one EXTIO frame as the library puts it on the
// wire: the frame handed over (0x3A), the board's pause, the ask-back (0x3B).
constexpr std::uint8_t raw_tunnel_frame[] = {0xAA, 0x08, 0x01, 0x3A, 0x00, 0x04, 0x80, 0x00, 0x00, 0x00};
constexpr std::uint8_t raw_tunnel_ask[] = {0xAA, 0x04, 0x01, 0x3B, 0x00, 0x40};

void raw_packet_exchange(usb_dev_handle *raw, const std::uint8_t *packet, int size)
{
    char reply[64];
    usb_bulk_write(raw, 0x02, reinterpret_cast<char *>(const_cast<std::uint8_t *>(packet)), size, 1000);
    usb_bulk_read(raw, 0x81, reply, sizeof reply, 1000);
}

void raw_tunnel(usb_dev_handle *raw)
{
    raw_packet_exchange(raw, raw_tunnel_frame, sizeof raw_tunnel_frame);
    std::this_thread::sleep_for(36ms);
    raw_packet_exchange(raw, raw_tunnel_ask, sizeof raw_tunnel_ask);
}

// What kiv_io_read_pad does on the wire, without the library: the same 1 ms
// pause and the same interrupt read, and, when asked, the lamp refresh on
// every 16th poll.
void raw_poll(usb_dev_handle *raw, bool refresh, int index)
{
    std::this_thread::sleep_for(1ms);
    char frame[16];
    usb_interrupt_read(raw, 0x83, frame, sizeof frame, 1000);
    if (refresh && index % 16 == 0)
        raw_exchange(raw);
}

// A simulated P2IO cabinet with the library up on it, a player on one input.
struct P2ioRig {
    P2ioRig()
    {
        board = &cabinet.plug(sim::Model::P2IO);
        board->set_inputs(0xFE, 0xFF, 0xFF);
        kiv_io_set_loggers(count_line, count_line, count_line, count_line);
        if (!kiv_io_init(nullptr, nullptr, nullptr)) {
            std::fprintf(stderr, "no simulated board found\n");
            std::exit(1);
        }
        raw = open_raw(board->ids());
        if (raw == nullptr) {
            std::fprintf(stderr, "the raw loop cannot open the board\n");
            std::exit(1);
        }
    }
    ~P2ioRig()
    {
        usb_close(raw);
        kiv_io_fini();
    }
    sim::Cabinet cabinet;
    sim::Board *board = nullptr;
    usb_dev_handle *raw = nullptr;
};

// Other threads of the host sending lamp words: none; three flat out with
// lamp and EXTIO words; three flat out with lamp words alone (the hardest on
// lamp_lock); a host-like one lamp word and one EXTIO word each 16 ms; or one
// thread changing the EXTIO word flat out and no lamp word at all.
enum class Load { Idle, FlatOut, LampsFlatOut, HostLike, ExtioFlatOut };

class Writers {
public:
    Writers()
    {
        for (int i = 0; i < 3; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }
    ~Writers()
    {
        stop_.store(true);
        for (std::thread &t : threads_)
            t.join();
    }
    void set(Load load)
    {
        load_.store(load);
        // Let the writers take up the new load; an EXTIO word through the
        // pass-through holds a writer for some 40 ms.
        std::this_thread::sleep_for(load == Load::Idle ? 100ms : 20ms);
    }
    // Calls of each export the writers have finished so far.
    std::uint64_t lamp_calls() const { return lamp_calls_.load(); }
    std::uint64_t extio_calls() const { return extio_calls_.load(); }

private:
    void run(int index)
    {
        std::uint32_t n = 0;
        auto next_frame = Clock::now();
        while (!stop_.load()) {
            const Load load = load_.load();
            ++n;
            // Lamp bits that never look like an HD cabinet, and a changing
            // EXTIO word, so that every call reaches the board.
            const std::uint32_t lamps = (n & 1) ? 0x01 : 0x02;
            const std::uint32_t extio = (n & 1) ? 0x10 : 0x20;
            if (load == Load::FlatOut) {
                send_lamps(lamps);
                send_extio(extio);
            } else if (load == Load::LampsFlatOut) {
                send_lamps(lamps);
            } else if (load == Load::ExtioFlatOut && index == 0) {
                send_extio(extio);
            } else if (load == Load::HostLike && index == 0) {
                next_frame += 16ms;
                send_lamps(lamps);
                send_extio(extio);
                // A frame that overran (an EXTIO word through the
                // pass-through takes longer than 16 ms) is not made up for.
                next_frame = std::max(next_frame, Clock::now());
                std::this_thread::sleep_until(next_frame);
            } else {
                next_frame = Clock::now();
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    void send_lamps(std::uint32_t word)
    {
        kiv_io_set_lights_p3io(word);
        lamp_calls_.fetch_add(1);
    }
    void send_extio(std::uint32_t word)
    {
        kiv_io_set_lights_extio(word);
        extio_calls_.fetch_add(1);
    }

    std::atomic<Load> load_{Load::Idle};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> lamp_calls_{0};
    std::atomic<std::uint64_t> extio_calls_{0};
    std::vector<std::thread> threads_;
};

struct PollSamples {
    Samples library, raw, raw_refresh;
    // What the writers got through while the library's polls ran, and the
    // lamp commands the board received meanwhile.
    std::uint64_t lamp_calls = 0, extio_calls = 0, lamp_commands = 0;
    double library_us = 0;
};

int poll_figures()
{
    P2ioRig rig;
    Writers writers;
    const Load loads[] = {Load::Idle, Load::FlatOut, Load::LampsFlatOut, Load::HostLike, Load::ExtioFlatOut};
    constexpr int load_count = static_cast<int>(std::size(loads));
    PollSamples by_load[load_count];
    constexpr int rounds = 16;
    constexpr int block = 96; // a multiple of 16: each block holds six refreshes

    for (int round = 0; round < rounds; ++round) {
        for (int l = 0; l < load_count; ++l) {
            writers.set(loads[l]);
            PollSamples &s = by_load[l];
            const std::uint64_t lamps_before = writers.lamp_calls();
            const std::uint64_t extio_before = writers.extio_calls();
            rig.board->clear_events();
            const auto block_start = Clock::now();
            for (int i = 0; i < block; ++i) {
                const auto start = Clock::now();
                kiv_io_read_pad();
                s.library.add(micros_since(start));
            }
            s.library_us += micros_since(block_start);
            s.lamp_calls += writers.lamp_calls() - lamps_before;
            s.extio_calls += writers.extio_calls() - extio_before;
            for (const sim::Bytes &packet : rig.board->packets())
                s.lamp_commands += packet.size() > 3 && packet[3] == 0x24 ? 1 : 0;
            for (int i = 0; i < block; ++i) {
                const auto start = Clock::now();
                raw_poll(rig.raw, false, i);
                s.raw.add(micros_since(start));
            }
            for (int i = 0; i < block; ++i) {
                const auto start = Clock::now();
                raw_poll(rig.raw, true, i);
                s.raw_refresh.add(micros_since(start));
            }
        }
        rig.board->clear_events();
    }
    writers.set(Load::Idle);

    // One lamp exchange on the wire, for the bound on the longest poll.
    Samples exchange;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        raw_exchange(rig.raw);
        exchange.add(micros_since(start));
    }

    PollSamples &idle = by_load[0];
    std::printf("poll period, P2IO, %d polls a loop, loops alternating in blocks of %d\n", rounds * block, block);
    std::printf("  %-44s %13s %13s\n", "", "kiv_io_read_pad", "raw loop");
    print_ratio("idle p50 (raw: pause + interrupt read)", idle.library.quantile(0.5), idle.raw.quantile(0.5));
    print_ratio("idle p99 (raw: pause + interrupt read)", idle.library.quantile(0.99), idle.raw.quantile(0.99));
    print_ratio("idle p50 (raw: also the refresh)", idle.library.quantile(0.5), idle.raw_refresh.quantile(0.5));
    print_ratio("idle p99 (raw: also the refresh)", idle.library.quantile(0.99), idle.raw_refresh.quantile(0.99));
    const char *names[] = {"idle", "three writers flat out, lamp and EXTIO words",
                           "three writers flat out, lamp words only", "host-like load (16 ms)",
                           "one writer flat out, EXTIO words only"};
    const char *keys[] = {"idle", "flat_out", "lamps_flat_out", "host_like", "extio_flat_out"};
    for (int l = 0; l < load_count; ++l) {
        PollSamples &s = by_load[l];
        write_samples("poll", keys[l], "library", "us", s.library);
        write_samples("poll", keys[l], "raw", "us", s.raw);
        write_samples("poll", keys[l], "raw_refresh", "us", s.raw_refresh);
        write_value("poll", keys[l], "writers_lamp_words", "per_s",
                    1e6 * static_cast<double>(s.lamp_calls) / s.library_us);
        write_value("poll", keys[l], "writers_extio_words", "per_s",
                    1e6 * static_cast<double>(s.extio_calls) / s.library_us);
        write_value("poll", keys[l], "lamp_commands", "per_16_polls",
                    16.0 * static_cast<double>(s.lamp_commands) / static_cast<double>(s.library.size()));
    }
    write_samples("poll", "idle", "raw_exchange", "us", exchange);
    std::printf("  lamp commands on the wire while idle (the refresh): %.2f per 16 polls\n",
                16.0 * static_cast<double>(idle.lamp_commands) / static_cast<double>(idle.library.size()));
    std::printf("poll period under load against idle (same loop)\n");
    for (int l = 1; l < load_count; ++l) {
        PollSamples &s = by_load[l];
        std::printf("  %s\n", names[l]);
        std::printf("    kiv_io_read_pad: p50 %.3f x, p99 %.3f x, max %.1f ms (idle max %.1f ms)\n",
                    s.library.quantile(0.5) / idle.library.quantile(0.5),
                    s.library.quantile(0.99) / idle.library.quantile(0.99), s.library.max() / 1000,
                    idle.library.max() / 1000);
        std::printf("    raw + refresh:   p50 %.3f x, p99 %.3f x, max %.1f ms (idle max %.1f ms)\n",
                    s.raw_refresh.quantile(0.5) / idle.raw_refresh.quantile(0.5),
                    s.raw_refresh.quantile(0.99) / idle.raw_refresh.quantile(0.99), s.raw_refresh.max() / 1000,
                    idle.raw_refresh.max() / 1000);
        std::printf("    raw (pause + read): p50 %.3f x, p99 %.3f x, max %.1f ms (idle max %.1f ms)\n",
                    s.raw.quantile(0.5) / idle.raw.quantile(0.5), s.raw.quantile(0.99) / idle.raw.quantile(0.99),
                    s.raw.max() / 1000, idle.raw.max() / 1000);
        // The library's own share: its polls against the raw loops that ran
        // between them under the same load.
        std::printf("    library / raw under this load: p50 %.3f, p99 %.3f, max %.3f (raw + refresh: p50 %.3f, "
                    "p99 %.3f, max %.3f)\n",
                    s.library.quantile(0.5) / s.raw.quantile(0.5), s.library.quantile(0.99) / s.raw.quantile(0.99),
                    s.library.max() / s.raw.max(), s.library.quantile(0.5) / s.raw_refresh.quantile(0.5),
                    s.library.quantile(0.99) / s.raw_refresh.quantile(0.99), s.library.max() / s.raw_refresh.max());
        std::printf("    the writers meanwhile: %.0f lamp words/s, %.0f EXTIO words/s; lamp commands on the wire "
                    "%.2f per 16 polls\n",
                    1e6 * static_cast<double>(s.lamp_calls) / s.library_us,
                    1e6 * static_cast<double>(s.extio_calls) / s.library_us,
                    16.0 * static_cast<double>(s.lamp_commands) / static_cast<double>(s.library.size()));
    }
    std::printf("  one lamp exchange on the wire (raw): p50 %.1f us, max %.1f us\n", exchange.quantile(0.5),
                exchange.max());
    std::printf("  bound for the longest loaded poll: idle max + one exchange = %.1f ms\n",
                (idle.library.max() + exchange.quantile(0.5)) / 1000);
    return 0;
}

// Allocations on this thread per call of f, over n calls.
template <typename F>
double allocations_per_call(int n, F f)
{
    const std::uint64_t start = allocations_so_far();
    for (int i = 0; i < n; ++i)
        f(i);
    return static_cast<double>(allocations_so_far() - start) / n;
}

int lamp_figures()
{
    P2ioRig rig;
    constexpr int rounds = 20;
    constexpr int block = 100;
    Samples library, raw;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < block; ++i)
            kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02);
        library.add(micros_since(start) / block);
        start = Clock::now();
        for (int i = 0; i < block; ++i)
            raw_exchange(rig.raw);
        raw.add(micros_since(start) / block);
        rig.board->clear_events();
    }
    write_samples("lamps", "lamp_words", "library", "us_per_word", library);
    write_samples("lamps", "lamp_words", "raw", "us_per_word", raw);
    std::printf("lamp words, P2IO, %d words a loop, alternating in blocks of %d\n", rounds * block, block);
    std::printf("  kiv_io_set_lights_p3io: %.0f words/s; raw bulk write + reply read: %.0f words/s; ratio %.3f\n",
                1e6 / library.quantile(0.5), 1e6 / raw.quantile(0.5), raw.quantile(0.5) / library.quantile(0.5));

    // A changed EXTIO word goes through the P2IO pass-through (no settings
    // file: port V): two exchanges around a 36 ms pause.
    Samples extio_word, raw_extio;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 4; ++i) {
            const auto start = Clock::now();
            kiv_io_set_lights_extio((i & 1) ? 0x10 : 0x20);
            extio_word.add(micros_since(start));
        }
        for (int i = 0; i < 4; ++i) {
            const auto start = Clock::now();
            raw_tunnel(rig.raw);
            raw_extio.add(micros_since(start));
        }
        rig.board->clear_events();
    }
    write_samples("lamps", "extio_words", "library", "us", extio_word);
    write_samples("lamps", "extio_words", "raw", "us", raw_extio);
    std::printf("EXTIO words through the pass-through, P2IO, %zu words a loop, alternating in blocks of 4\n",
                extio_word.size());
    print_ratio("kiv_io_set_lights_extio p50 (raw: 2 exchanges + 36 ms)", extio_word.quantile(0.5),
                raw_extio.quantile(0.5));
    print_ratio("kiv_io_set_lights_extio max (raw: 2 exchanges + 36 ms)", extio_word.max(), raw_extio.max());

    // Every allocation on the calling thread, the library's and libusb's
    // and the USB emulation's alike; the raw loops show what is not ours.
    std::printf("heap allocations per call (every malloc on the calling thread)\n");
    for (int i = 0; i < 20; ++i)
        kiv_io_read_pad(); // past the first refresh
    const int n = 320;
    const double pad = allocations_per_call(n, [](int) { kiv_io_read_pad(); });
    const double raw_pad = allocations_per_call(n, [&](int i) { raw_poll(rig.raw, true, i); });
    const double lamp = allocations_per_call(n, [](int i) { kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02); });
    const double raw_lamp = allocations_per_call(n, [&](int) { raw_exchange(rig.raw); });
    const double extio = allocations_per_call(n, [](int i) { kiv_io_set_lights_extio((i & 1) ? 0x10 : 0x20); });
    const double extio_same = allocations_per_call(n, [](int) { kiv_io_set_lights_extio(0x20); });
    // The counter itself: one strdup is one allocation.
    const double check = allocations_per_call(n, [](int) { std::free(strdup("x")); });
    std::printf("  (counter check: strdup %.2f)\n", check);
    std::printf("  kiv_io_read_pad %.2f (raw poll with refresh %.2f)\n", pad, raw_pad);
    std::printf("  kiv_io_set_lights_p3io %.2f (raw exchange %.2f)\n", lamp, raw_lamp);
    std::printf("  kiv_io_set_lights_extio, word changing %.2f, unchanged %.2f\n", extio, extio_same);
    write_value("lamps", "allocations", "read_pad", "per_call", pad);
    write_value("lamps", "allocations", "raw_poll", "per_call", raw_pad);
    write_value("lamps", "allocations", "set_lights_p3io", "per_call", lamp);
    write_value("lamps", "allocations", "raw_exchange", "per_call", raw_lamp);
    write_value("lamps", "allocations", "set_lights_extio_changing", "per_call", extio);
    write_value("lamps", "allocations", "set_lights_extio_unchanged", "per_call", extio_same);
    return 0;
}

int unplugged_figures(int others)
{
    sim::Cabinet cabinet;
    for (int i = 0; i < others; ++i) {
        sim::BoardConfig config;
        config.ids = sim::UsbIds{0x1234, static_cast<std::uint16_t>(0x0100 + i)};
        cabinet.plug(config);
    }
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    kiv_io_set_loggers(count_line, count_line, count_line, count_line);
    kiv_io_init(nullptr, nullptr, nullptr);
    cabinet.unplug(board);
    for (int i = 0; i < 3; ++i)
        kiv_io_read_pad(); // the poll gives up and the detections begin

    // Each bus scan reads every device's descriptors: a full bus is slow.
    const int rounds = 10;
    const int block = others > 0 ? 5 : 50;
    Samples library, raw;
    std::uint64_t lines = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::uint64_t before = log_lines.load();
        for (int i = 0; i < block; ++i) {
            const auto start = Clock::now();
            kiv_io_read_pad();
            library.add(micros_since(start));
        }
        lines += log_lines.load() - before;
        // The same pause and the same bus scans: one at the start of the
        // detection, one for each of the three models.
        for (int i = 0; i < block; ++i) {
            const auto start = Clock::now();
            std::this_thread::sleep_for(1ms);
            usb_init();
            for (int scan = 0; scan < 4; ++scan) {
                usb_find_busses();
                usb_find_devices();
            }
            raw.add(micros_since(start));
        }
    }
    kiv_io_fini();
    const std::string group = "devices_" + std::to_string(others);
    write_samples("unplugged", group.c_str(), "library", "us", library);
    write_samples("unplugged", group.c_str(), "raw", "us", raw);
    write_value("unplugged", group.c_str(), "log_lines", "per_call", static_cast<double>(lines) / (rounds * block));
    std::printf("unplugged, %d other devices on the bus, %d polls a loop\n", others, rounds * block);
    print_ratio("kiv_io_read_pad p50 (raw: pause + 4 bus scans)", library.quantile(0.5), raw.quantile(0.5));
    print_ratio("kiv_io_read_pad p99 (raw: pause + 4 bus scans)", library.quantile(0.99), raw.quantile(0.99));
    std::printf("  log lines per kiv_io_read_pad: %.2f\n", static_cast<double>(lines) / (rounds * block));
    return 0;
}

// Unplugs the board under a running library, waits for the poll to give up,
// replugs it and returns the time to the first answered poll (a held input
// makes the word non-zero), each call's time added to calls.
double reconnection_us(sim::Cabinet &cabinet, sim::Board &board, Samples &calls)
{
    for (int i = 0; i < 20; ++i)
        kiv_io_read_pad();
    cabinet.unplug(board);
    while (kiv_io_read_pad() != 0) {
    }
    for (int i = 0; i < 3; ++i)
        kiv_io_read_pad();
    cabinet.replug(board);
    const auto replugged = Clock::now();
    while (micros_since(replugged) < 10e6) {
        const auto start = Clock::now();
        const std::uint32_t word = kiv_io_read_pad();
        calls.add(micros_since(start));
        if (word != 0)
            break;
    }
    return micros_since(replugged);
}

int detect_figures(const std::string &name)
{
    const sim::Model model = name == "dragon"    ? sim::Model::Dragon
                             : name == "chimera" ? sim::Model::Chimera
                                                 : sim::Model::P2IO;
    const bool startup = model != sim::Model::P2IO;
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(model);
    board.set_inputs(0xFE, 0xFF, 0xFF); // one input held: an answered poll is never 0
    kiv_io_set_loggers(count_line, count_line, count_line, count_line);

    // Detection through kiv_io_init against the raw open sequence, in turns.
    const int cycles = startup ? 3 : 10;
    Samples init, raw_open;
    for (int i = 0; i < cycles; ++i) {
        auto start = Clock::now();
        kiv_io_init(nullptr, nullptr, nullptr);
        init.add(micros_since(start));
        kiv_io_fini();
        start = Clock::now();
        usb_init();
        usb_dev_handle *handle = open_raw(board.ids());
        if (handle != nullptr) {
            usb_set_configuration(handle, 1);
            usb_claim_interface(handle, 0);
            usb_set_altinterface(handle, 0);
            usb_reset(handle);
            usb_close(handle);
        }
        raw_open.add(micros_since(start));
        board.clear_events();
    }

    // Reconnection: from the replug to the first answered poll.
    kiv_io_init(nullptr, nullptr, nullptr);
    Samples longest_call;
    const double reconnect = reconnection_us(cabinet, board, longest_call);
    // Again with a host thread sending changed EXTIO words without pause: on
    // P2IO each holds extio_lock through the pass-through's 36 ms, and the
    // reconnecting poll sets the pass-through up again under that lock.
    Samples longest_busy;
    double reconnect_busy = 0;
    if (!startup) {
        std::atomic<bool> stop{false};
        std::thread extio_writer([&stop] {
            for (std::uint32_t n = 0; !stop.load(); ++n)
                kiv_io_set_lights_extio((n & 1) ? 0x10 : 0x20);
        });
        for (int i = 0; i < 5; ++i)
            reconnect_busy = std::max(reconnect_busy, reconnection_us(cabinet, board, longest_busy));
        stop.store(true);
        extio_writer.join();
    }
    kiv_io_fini();

    const double mandated_us = startup ? 21 * 100e3 : 0;
    write_samples("detect", name.c_str(), "init", "us", init);
    write_samples("detect", name.c_str(), "raw_open", "us", raw_open);
    write_value("detect", name.c_str(), "reconnect", "us", reconnect);
    write_samples("detect", name.c_str(), "reconnect_calls", "us", longest_call);
    if (!startup) {
        write_value("detect", name.c_str(), "reconnect_busy", "us", reconnect_busy);
        write_samples("detect", name.c_str(), "reconnect_busy_calls", "us", longest_busy);
    }
    std::printf("detection and reconnection, %s\n", sim::name_of(model));
    std::printf("  kiv_io_init %.1f ms (p50 of %d), raw open + configure + claim + close %.2f ms\n",
                init.quantile(0.5) / 1000, cycles, raw_open.quantile(0.5) / 1000);
    if (startup)
        std::printf("  start-up pauses 2100 ms: detection above them %.1f ms\n",
                    (init.quantile(0.5) - mandated_us) / 1000);
    std::printf("  replug to the first answered poll %.1f ms; longest single kiv_io_read_pad %.1f ms\n",
                reconnect / 1000, longest_call.max() / 1000);
    if (!startup)
        std::printf("  with a thread sending EXTIO words flat out, worst of 5: replug to the first answered poll "
                    "%.1f ms; longest single kiv_io_read_pad %.1f ms\n",
                    reconnect_busy / 1000, longest_busy.max() / 1000);
    return 0;
}

// --- the capture's cost ---------------------------------------------------

// Turns the capture on for the next kiv_io_init (file) or off (empty).
void capture_into(const std::string &file)
{
    if (file.empty())
        unsetenv("KIVIO_CAPTURE");
    else
        setenv("KIVIO_CAPTURE", file.c_str(), 1);
}

// The end record's counts of a capture file: records written, dropped.
std::pair<std::uint64_t, std::uint64_t> capture_counts(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto u32 = [&all](std::size_t at) {
        return std::uint32_t{all[at]} | std::uint32_t{all[at + 1]} << 8 | std::uint32_t{all[at + 2]} << 16 |
               std::uint32_t{all[at + 3]} << 24;
    };
    auto u64 = [&u32](std::size_t at) { return std::uint64_t{u32(at)} | std::uint64_t{u32(at + 4)} << 32; };
    for (std::size_t at = 0; at + 12 <= all.size();) {
        const std::uint32_t total = u32(at + 4);
        if (total < 12 || at + total > all.size())
            break;
        // A packet block on the capture's own interface (6), kind 2: the end.
        if (u32(at) == 6 && u32(at + 8) == 6 && all[at + 28] == 2)
            return {u64(at + 28 + 8), u64(at + 28 + 16)};
        at += total;
    }
    return {0, 0};
}

// The library started and ended for each block on the same simulated board:
// with the capture on, and twice with it off, the order turning every round.
// The two loops without capture show what the machine's own noise makes of
// a ratio of two loops that do the same.
int capture_figures(int rounds)
{
    sim::Cabinet cabinet;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    board.set_inputs(0xFE, 0xFF, 0xFF);
    kiv_io_set_loggers(count_line, count_line, count_line, count_line);
    const std::string file = (std::filesystem::current_path() / "figures.pcapng").string();
    std::filesystem::remove(file);

    constexpr int poll_block = 96;
    constexpr int lamp_block = 100;
    enum Loop { on, off_a, off_b, loops };
    Samples polls[loops], lamps[loops], off_polls, off_lamps;
    std::uint64_t written = 0, dropped = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < loops; ++turn) {
            const auto loop = static_cast<Loop>((round + turn) % loops);
            capture_into(loop == on ? file : "");
            if (!kiv_io_init(nullptr, nullptr, nullptr)) {
                std::fprintf(stderr, "no simulated board found\n");
                return 1;
            }
            for (int i = 0; i < 20; ++i)
                kiv_io_read_pad(); // past the first refresh
            for (int i = 0; i < poll_block; ++i) {
                const auto start = Clock::now();
                kiv_io_read_pad();
                const double us = micros_since(start);
                polls[loop].add(us);
                if (loop != on)
                    off_polls.add(us);
            }
            const auto start = Clock::now();
            for (int i = 0; i < lamp_block; ++i)
                kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02);
            const double per_word = micros_since(start) / lamp_block;
            lamps[loop].add(per_word);
            if (loop != on)
                off_lamps.add(per_word);
            kiv_io_fini();
            if (loop == on) {
                const auto [w, d] = capture_counts(file);
                written += w;
                dropped += d;
                std::filesystem::remove(file);
            }
            board.clear_events();
        }
    }

    // Allocations on the calling thread while a capture runs.
    capture_into(file);
    kiv_io_init(nullptr, nullptr, nullptr);
    for (int i = 0; i < 20; ++i)
        kiv_io_read_pad();
    const int n = 320;
    const double pad = allocations_per_call(n, [](int) { kiv_io_read_pad(); });
    const double lamp = allocations_per_call(n, [](int i) { kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02); });
    const double extio = allocations_per_call(8, [](int i) { kiv_io_set_lights_extio((i & 1) ? 0x10 : 0x20); });
    kiv_io_fini();
    capture_into("");
    std::filesystem::remove(file);

    const char *loop_names[] = {"on", "off_a", "off_b"};
    for (int l = 0; l < loops; ++l) {
        write_samples("capture", "poll", loop_names[l], "us", polls[l]);
        write_samples("capture", "lamp_words", loop_names[l], "us_per_word", lamps[l]);
    }
    write_value("capture", "records", "written", "count", static_cast<double>(written));
    write_value("capture", "records", "dropped", "count", static_cast<double>(dropped));
    write_value("capture", "allocations", "read_pad", "per_call", pad);
    write_value("capture", "allocations", "set_lights_p3io", "per_call", lamp);
    write_value("capture", "allocations", "set_lights_extio", "per_call", extio);
    std::printf("capture on against off, P2IO, %d polls and %d lamp words in each of three loops, blocks by turns\n",
                rounds * poll_block, rounds * lamp_block);
    std::printf("  %-44s %13s %13s\n", "", "capture on", "both off");
    print_ratio("kiv_io_read_pad p50", polls[on].quantile(0.5), off_polls.quantile(0.5));
    print_ratio("kiv_io_read_pad p99", polls[on].quantile(0.99), off_polls.quantile(0.99));
    const double words_on = 1e6 / lamps[on].quantile(0.5);
    const double words_off = 1e6 / off_lamps.quantile(0.5);
    std::printf("  lamp words: %.0f words/s on, %.0f words/s off; on / off %.3f\n", words_on, words_off,
                words_on / words_off);
    std::printf("  the noise, one loop off against the other: poll p50 %.3f, p99 %.3f, lamp words %.3f\n",
                polls[off_b].quantile(0.5) / polls[off_a].quantile(0.5),
                polls[off_b].quantile(0.99) / polls[off_a].quantile(0.99),
                lamps[off_a].quantile(0.5) / lamps[off_b].quantile(0.5));
    std::printf("  records written %llu, dropped %llu\n", static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(dropped));
    std::printf("  heap allocations per call, capture on: kiv_io_read_pad %.2f, kiv_io_set_lights_p3io %.2f, "
                "kiv_io_set_lights_extio %.2f\n",
                pad, lamp, extio);
    return 0;
}

// The calls for callgrind to count, each group between two dumps named with
// its count of calls; the pauses are system calls and cost no instructions.
// Collection is on only while a call runs on this thread.
template <typename F>
void count_instructions(const char *name, int n, F f)
{
    char label[96];
    std::snprintf(label, sizeof label, "%s x%d", name, n);
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < n; ++i) {
        CALLGRIND_TOGGLE_COLLECT;
        f(i);
        CALLGRIND_TOGGLE_COLLECT;
    }
    CALLGRIND_DUMP_STATS_AT(label);
}

int cpu_figures()
{
    {
        P2ioRig rig;
        constexpr int n = 320;
        for (int i = 0; i < 20; ++i)
            kiv_io_read_pad();
        count_instructions("kiv_io_read_pad", n, [](int) { kiv_io_read_pad(); });
        count_instructions("raw poll with refresh", n, [&](int i) { raw_poll(rig.raw, true, i); });
        count_instructions("kiv_io_set_lights_p3io", n, [](int i) { kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02); });
        count_instructions("raw exchange", n, [&](int) { raw_exchange(rig.raw); });
        count_instructions("kiv_io_set_lights_extio changing", n,
                           [](int i) { kiv_io_set_lights_extio((i & 1) ? 0x10 : 0x20); });
        count_instructions("raw pass-through frame", n, [&](int) { raw_tunnel(rig.raw); });
        count_instructions("kiv_io_set_lights_extio unchanged", n, [](int) { kiv_io_set_lights_extio(0x20); });
        count_instructions("kiv_io_set_loggers", n,
                           [](int) { kiv_io_set_loggers(count_line, count_line, count_line, count_line); });
        // Detection and shut-down on the P2IO board, in pairs.
        kiv_io_fini();
        count_instructions("kiv_io_init + kiv_io_fini (P2IO)", 10, [](int) {
            kiv_io_init(nullptr, nullptr, nullptr);
            kiv_io_fini();
        });
        kiv_io_init(nullptr, nullptr, nullptr);
        // The same calls while a capture runs: what recording costs the
        // calling thread (the writer thread is not counted).
        kiv_io_fini();
        const std::string file = (std::filesystem::current_path() / "cpu.pcapng").string();
        capture_into(file);
        kiv_io_init(nullptr, nullptr, nullptr);
        for (int i = 0; i < 20; ++i)
            kiv_io_read_pad();
        count_instructions("kiv_io_read_pad, capture on", n, [](int) { kiv_io_read_pad(); });
        count_instructions("kiv_io_set_lights_p3io, capture on", n,
                           [](int i) { kiv_io_set_lights_p3io((i & 1) ? 0x01 : 0x02); });
        kiv_io_fini();
        capture_into("");
        std::filesystem::remove(file);
        kiv_io_init(nullptr, nullptr, nullptr);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // --csv FILE, wherever it stands; the other arguments keep their order.
    std::vector<char *> args(argv, argv + argc);
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (std::strcmp(args[i], "--csv") == 0) {
            data_file = std::fopen(args[i + 1], "w");
            if (data_file == nullptr) {
                std::perror(args[i + 1]);
                return 2;
            }
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "poll")
        return poll_figures();
    if (mode == "lamps")
        return lamp_figures();
    if (mode == "unplugged")
        return unplugged_figures(argc > 2 ? std::atoi(argv[2]) : 0);
    if (mode == "detect")
        return detect_figures(argc > 2 ? argv[2] : "p2io");
    if (mode == "capture")
        return capture_figures(argc > 2 ? std::atoi(argv[2]) : 32);
    if (mode == "cpu")
        return cpu_figures();
    std::fprintf(stderr, "usage: kivio-figures poll|lamps|unplugged N|detect MODEL|capture [N]|cpu [--csv FILE]\n");
    return 2;
}
