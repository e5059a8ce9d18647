// The capture's ring taken by several host threads at once: each record comes
// out whole and once, or is counted as dropped; none is lost, doubled or
// torn between two threads. Run under TSan too, where two threads filling
// one place is a race of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_records.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"

namespace {
using namespace capture_file;

class CaptureRing : public CabinetTest {};

TEST_F(CaptureRing, RecordsOfThreadsAtOnceAreEachWholeAndCountedOnce)
{
    const std::string path = (std::filesystem::current_path() / "ring.pcapng").string();
    // A Dragon with no EXTIO port: an EXTIO word costs a lock and no I/O, so
    // the threads' records come as fast as the ring takes them.
    cabinet.plug(sim::Model::Dragon);
    {
        Variable variable(path);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }

    constexpr std::uint32_t threads = 4;
    constexpr std::uint32_t calls = 6000; // below bit 14, which would pick SD lamps
    std::atomic<std::uint32_t> ready{0};
    std::vector<std::thread> hosts;
    for (std::uint32_t t = 0; t < threads; ++t)
        hosts.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            for (std::uint32_t i = 0; i < calls; ++i)
                kiv_io_set_lights_extio(t << 24 | i);
        });
    // A ring that lost count of its places may leave a thread spinning.
    finishes_in_time(
        [&] {
            for (std::thread &host : hosts)
                host.join();
        },
        "the threads' calls", std::chrono::seconds(30));
    kiv_io_fini();

    const pcapng::File file = pcapng::read(path);
    ASSERT_TRUE(file.ends_whole);
    std::map<std::uint32_t, std::uint32_t> thread_of; // the word's thread -> the record's thread id
    std::set<std::pair<std::uint64_t, bool>> seen;    // word, returning
    std::uint64_t words = 0, others = 0;
    for (const pcapng::Packet &packet : file.on(export_records)) {
        ASSERT_EQ(packet.data.size(), 48u);
        const ExportCall call = as_export_call(packet.data);
        if (call.kind != 5) {
            ++others;
            continue;
        }
        const std::uint64_t word = call.args[0];
        const std::uint32_t t = static_cast<std::uint32_t>(word >> 24);
        ASSERT_LT(t, threads) << std::hex << word;
        ASSERT_LT(word & 0xFFFFFF, calls) << std::hex << word;
        EXPECT_EQ(call.args[1] | call.args[2] | call.args[3] | call.result, 0u) << std::hex << word;
        // Whole: the word and the thread id of one call, never two halves.
        const auto [known, added] = thread_of.emplace(t, as_header(packet.data).thread);
        EXPECT_EQ(known->second, as_header(packet.data).thread) << std::hex << word;
        // Once.
        EXPECT_TRUE(seen.emplace(word, call.returning).second) << std::hex << word << " twice";
        ++words;
    }
    // Counted: written or dropped, every record made.
    // The start, the settings the detection read, the end.
    const std::vector<pcapng::Packet> own = file.on(capture_records);
    ASSERT_GE(own.size(), 2u);
    const End end = as_end(own.back().data);
    // Besides the words: init's and fini's entry and return.
    EXPECT_EQ(words + others + end.dropped_on[export_records], 2u * threads * calls + 4u);
    EXPECT_EQ(file.statistics.at(export_records).received, 2u * threads * calls + 4u);
    EXPECT_EQ(end.written, file.packets.size() - 1);
    EXPECT_GT(words, 0u);
}

} // namespace
