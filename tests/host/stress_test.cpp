// The host's threads at work while the board is pulled and put back again
// and again: one poll thread, two lamp threads and one EXTIO thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"

namespace {
using namespace std::chrono_literals;

// What the board's inputs show and the pad word the host must read for it.
struct Inputs {
    std::uint8_t bytes[3];
    std::uint32_t word;
};
constexpr Inputs input_steps[] = {
    {{0xFE, 0xFF, 0xFF}, 0x010000},
    {{0xFF, 0xFE, 0xFF}, 0x000100},
    {{0xFF, 0xFF, 0xEF}, 0x000010},
    {{0x7F, 0xBF, 0xDF}, 0x804020},
};

class Stress : public CabinetTest {
protected:
    // Runs the four host threads while the main thread pulls and replugs the
    // board `cycles` times, then checks what the host and the board saw. A
    // run that has not ended within `limit` (a deadlock) ends the test at
    // once, with that said, instead of at the test's time-out.
    void run(sim::Model model, int cycles, std::chrono::milliseconds limit)
    {
        write_settings("hd=1\n");
        sim::Board &board = cabinet.plug(model);
        board.set_inputs(0xFF, 0xFF, 0xFF);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
        finishes_in_time([&] { load(board, model, cycles, limit); }, "the stress run (deadlock?)", limit);
    }

    void load(sim::Board &board, sim::Model model, int cycles, std::chrono::milliseconds limit)
    {
        std::atomic<bool> stop{false};
        std::atomic<unsigned> answered{0};
        std::mutex words_mutex;
        std::set<std::uint32_t> words;

        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!stop.load()) {
                const std::uint32_t word = kiv_io_read_pad();
                if (word != 0)
                    answered.fetch_add(1);
                std::lock_guard lock(words_mutex);
                words.insert(word);
            }
        });
        for (std::uint32_t lamp_thread = 0; lamp_thread < 2; ++lamp_thread) {
            threads.emplace_back([&, lamp_thread] {
                for (std::uint32_t i = 0; !stop.load(); ++i) {
                    kiv_io_set_lights_p3io((i + lamp_thread) & 0xFF);
                    std::this_thread::sleep_for(100us);
                }
            });
        }
        threads.emplace_back([&] {
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                // Bit 14 stays off: on its own it would decide for SD lamps.
                kiv_io_set_lights_extio((i & 0x0F) << 28 | (i & 0x30) << 20);
                std::this_thread::sleep_for(100us);
            }
        });

        for (int cycle = 0; cycle < cycles; ++cycle) {
            const Inputs &step = input_steps[cycle % std::size(input_steps)];
            board.set_inputs(step.bytes[0], step.bytes[1], step.bytes[2]);
            EXPECT_TRUE(wait_for_answers(answered, limit));
            cabinet.unplug(board);
            EXPECT_TRUE(wait_until([] { return usb_handle.load() == nullptr; }, limit));
            cabinet.replug(board);
        }
        EXPECT_TRUE(wait_for_answers(answered, limit));
        stop.store(true);
        for (std::thread &thread : threads)
            thread.join();

        std::set<std::uint32_t> allowed = {0};
        for (const Inputs &step : input_steps)
            allowed.insert(step.word);
        for (std::uint32_t word : words)
            EXPECT_TRUE(allowed.count(word)) << std::hex << "pad word 0x" << word << " was never sent";

        check_wire(board, model);

        // After the last replug, pads and lamps answer as on a fresh board.
        board.set_inputs(0xFF, 0xFF, 0xFE);
        kiv_io_read_pad();
        EXPECT_EQ(kiv_io_read_pad(), 0x000001u);
        // Lamp words with bits 2 and 3 have marked the cabinet HD.
        kiv_io_set_lights_p3io(0x0C);
        board.clear_events();
        kiv_io_set_lights_p3io(0x01);
        const sim::Bytes expected = model == sim::Model::P2IO ? p2io_lamp_packet(0x71) : dragon_lamp_packet(0x85);
        EXPECT_EQ(lamp_packets(board), std::vector<sim::Bytes>{expected});
        kiv_io_fini();
    }

    // Waits until the poll has read a few frames since now. The run's own
    // limit bounds every wait in it.
    static bool wait_for_answers(const std::atomic<unsigned> &answered, std::chrono::milliseconds limit)
    {
        const unsigned before = answered.load();
        return wait_until([&] { return answered.load() >= before + 3; }, limit);
    }

    // Every packet on the wire: sync byte first and nowhere else, escapes
    // whole, its length byte true to its size, numbered within the model's
    // range; lamp commands in the model's form.
    static void check_wire(const sim::Board &board, sim::Model model)
    {
        const unsigned modulus = model == sim::Model::P2IO ? 15 : 16;
        int previous_sequence = -1;
        std::size_t lamp_commands = 0;
        for (const sim::Event &event : board.events()) {
            // A new detection may start the numbers afresh (the start-up
            // sequence brings its own).
            if (event.kind == sim::Event::Kind::SetConfiguration)
                previous_sequence = -1;
            if (event.kind != sim::Event::Kind::BulkOut)
                continue;
            const sim::Bytes &wire = event.bytes;
            ASSERT_GE(wire.size(), 4u);
            EXPECT_EQ(wire[0], 0xAA);
            for (std::size_t i = 1; i < wire.size(); ++i) {
                EXPECT_NE(wire[i], 0xAA) << "sync byte inside a packet";
                if (wire[i] == 0xFF) {
                    ASSERT_LT(i + 1, wire.size()) << "escape marker without its byte";
                    EXPECT_TRUE(wire[i + 1] == 0x00 || wire[i + 1] == 0x55);
                    ++i;
                }
            }
            const sim::Bytes packet = sim::Board::unescape(wire);
            EXPECT_EQ(packet.size(), std::size_t{packet[1]} + 2);
            EXPECT_LT(packet[2], modulus);
            if (packet[3] != lamp_command) {
                // On Dragon and Chimera boards every other packet is one of
                // the start-up sequence, numbered from its table; a lamp
                // command already under way may reach the new board first.
                if (model != sim::Model::P2IO)
                    previous_sequence = -1;
                continue;
            }
            ++lamp_commands;
            // Two numbers in a row on the wire would mean one stamp taken twice.
            EXPECT_NE(int{packet[2]}, previous_sequence);
            previous_sequence = packet[2];
            if (model == sim::Model::P2IO) {
                EXPECT_EQ(packet.size(), 6u);
                EXPECT_EQ(packet[4], 0x00);
            } else {
                EXPECT_EQ(packet.size(), 9u);
                EXPECT_EQ(sim::Bytes(packet.begin() + 4, packet.begin() + 8), (sim::Bytes{0xFF, 0x00, 0x00, 0x00}));
            }
        }
        EXPECT_GT(lamp_commands, 0u);
    }
};

TEST_F(Stress, HundredUnplugsOfAP2ioBoardUnderLoad) { run(sim::Model::P2IO, 100, 60s); }

// Every detection of a Dragon board sends its start-up sequence (2 s of pauses).
TEST_F(Stress, UnplugsOfADragonBoardUnderLoad) { run(sim::Model::Dragon, 3, 60s); }
} // namespace
