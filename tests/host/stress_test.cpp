// The host's threads at work while the board is pulled and put back again
// and again: one poll thread, two lamp threads and one EXTIO thread. EXTIO
// frames go through the pass-through on P2IO, and to a lamp board on a serial
// line on the others (where the machine has ptys).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"
#ifndef _WIN32
#  include "extio_board.h"
#endif

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// The EXTIO thread's n-th word: every lamp bit of a frame but bit 14 (which
// on its own would decide for SD lamps) takes turns. Bit 0 lies outside the
// frame and is the thread's never.
constexpr std::uint32_t extio_word(std::uint32_t n) { return (n & 0x0F) << 27 | (n & 0xF0) << 15; }
constexpr std::uint32_t frame_bits = 0x78784000;
constexpr std::uint32_t last_extio_word_set = 0x48500001;

// What a frame may hold: bit 7 in byte 0 alone, lamp bits in their places
// only, and the checksum.
void expect_well_formed(const sim::ExtioBytes &frame)
{
    EXPECT_EQ(frame[0] & 0x87, 0x80);
    EXPECT_EQ(frame[1] & 0x87, 0x00);
    EXPECT_EQ(frame[2] & 0xBF, 0x00);
    EXPECT_EQ(frame[3], (frame[0] + frame[1] + frame[2]) & 0x7F);
}

class Stress : public CabinetTest {
protected:
    // Runs the four host threads while the main thread pulls and replugs the
    // board `cycles` times, then checks what the host and the board saw. A
    // run that has not ended within `limit` (a deadlock) ends the test at
    // once, with that said, instead of at the test's time-out.
    void run(sim::Model model, int cycles, std::chrono::milliseconds limit)
    {
        // Where the EXTIO frames land: the pass-through's lamp board, or one
        // on a serial line.
        const sim::ExtioBoardModel *extio = nullptr;
        write_settings("1");
#ifndef _WIN32
        std::optional<sim::ExtioBoard> lamp_board;
        if (model != sim::Model::P2IO) {
            lamp_board.emplace();
            directory.write(sim::settings_text(lamp_board->path(), "1"));
            extio = &lamp_board->model();
        }
#endif
        sim::Board &board = cabinet.plug(model);
        if (model == sim::Model::P2IO)
            extio = &board.pass_through();
        board.set_inputs(0xFF, 0xFF, 0xFF);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
        finishes_in_time([&] { load(board, model, extio, cycles, limit); }, "the stress run (deadlock?)", limit);
    }

    void load(sim::Board &board, sim::Model model, const sim::ExtioBoardModel *extio, int cycles,
              std::chrono::milliseconds limit)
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
                kiv_io_set_lights_extio(extio_word(i));
                std::this_thread::sleep_for(100us);
            }
        });

        // When each unplug was over: every event on the board before it
        // belongs to the connection it ended.
        std::vector<Clock::time_point> unplugged;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const Inputs &step = input_steps[cycle % std::size(input_steps)];
            board.set_inputs(step.bytes[0], step.bytes[1], step.bytes[2]);
            EXPECT_TRUE(wait_for_answers(answered, limit));
            cabinet.unplug(board);
            unplugged.push_back(Clock::now());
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
        if (model == sim::Model::P2IO)
            check_pass_through(board, unplugged);
        if (extio != nullptr)
            check_frames(*extio);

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
        // And EXTIO words reach the lamp board, bit 14 off as that lamp
        // word decides.
        // (A lamp board on a serial line may take in a frame after the
        // library has stopped waiting for its answer: what counts is the
        // frame it ends on.)
        if (extio != nullptr) {
            kiv_io_set_lights_extio(last_extio_word_set);
            EXPECT_TRUE(wait_until([&] { return extio->lamps() == (last_extio_word_set & frame_bits); }, 5s))
                << std::hex << "the lamp board shows 0x" << extio->lamps().value_or(0);
        }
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
                ASSERT_EQ(packet.size(), 6u);
                EXPECT_EQ(packet[4], 0x00);
            } else {
                ASSERT_EQ(packet.size(), 9u);
                EXPECT_EQ(sim::Bytes(packet.begin() + 4, packet.begin() + 8), (sim::Bytes{0xFF, 0x00, 0x00, 0x00}));
            }
        }
        EXPECT_GT(lamp_commands, 0u);
    }

    // The pass-through commands of each connection, in the order they went
    // out: the set-up once, whole, and every frame (0x3A) closed by its 0x3B
    // before any other command of the pass-through. Lamp commands may come
    // between. A frame begun before an unplug may be closed on the new
    // connection, and the last frame of a connection may be cut by its unplug.
    static void check_pass_through(const sim::Board &board, const std::vector<Clock::time_point> &unplugged)
    {
        std::vector<std::vector<sim::Bytes>> connections(1);
        std::size_t next_unplug = 0;
        for (const sim::Event &event : board.events(sim::Event::Kind::BulkOut)) {
            for (; next_unplug < unplugged.size() && event.at > unplugged[next_unplug]; ++next_unplug)
                connections.emplace_back();
            sim::Bytes packet = sim::Board::unescape(event.bytes);
            if (packet.size() < 4 || packet[3] == lamp_command)
                continue;
            packet[2] = 0x00;
            connections.back().push_back(packet);
        }
        connections.resize(unplugged.size() + 1);

        const std::vector<sim::Bytes> set_up = {
            {0xAA, 0x02, 0x00, 0x23},
            {0xAA, 0x02, 0x00, 0x2F},
            {0xAA, 0x02, 0x00, 0x28},
            {0xAA, 0x03, 0x00, 0x2A, 0x05},
            {0xAA, 0x02, 0x00, 0x23},
            {0xAA, 0x05, 0x00, 0x38, 0x00, 0x00, 0x03},
            {0xAA, 0x04, 0x00, 0x3B, 0x00, 0x40},
        };
        const sim::Bytes close_frame = set_up.back();
        std::size_t frames = 0;
        for (std::size_t n = 0; n < connections.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "connection " << n);
            const std::vector<sim::Bytes> &sent = connections[n];
            const bool cut = n + 1 < connections.size();
            std::size_t at = 0;
            std::size_t set_ups = 0;
            if (n > 0 && !sent.empty() && sent[0] == close_frame)
                ++at;
            while (at < sent.size()) {
                const sim::Bytes &packet = sent[at];
                if (packet[3] == 0x3A) {
                    ASSERT_EQ(packet.size(), 10u);
                    EXPECT_EQ(sim::Bytes(packet.begin(), packet.begin() + 6),
                              (sim::Bytes{0xAA, 0x08, 0x00, 0x3A, 0x00, 0x04}));
                    expect_well_formed({packet[6], packet[7], packet[8], packet[9]});
                    ++frames;
                    if (at + 1 == sent.size()) {
                        EXPECT_TRUE(cut) << "the last frame was never closed";
                        break;
                    }
                    EXPECT_EQ(sent[at + 1], close_frame) << "packet " << at + 1 << " comes inside a frame";
                    at += 2;
                } else if (packet[3] == set_up[0][3]) {
                    const std::size_t count = std::min(set_up.size(), sent.size() - at);
                    EXPECT_EQ(std::vector<sim::Bytes>(sent.begin() + at, sent.begin() + at + count),
                              std::vector<sim::Bytes>(set_up.begin(), set_up.begin() + count));
                    EXPECT_TRUE(count == set_up.size() || cut) << "the last set-up was never finished";
                    ++set_ups;
                    at += count;
                } else {
                    ADD_FAILURE() << "packet " << at << " (command 0x" << std::hex << int{packet[3]}
                                  << ") is out of place";
                    ++at;
                }
            }
            EXPECT_EQ(set_ups, 1u);
        }
        EXPECT_GT(frames, 0u);
    }

    // What reached a lamp board: whole frames only, each well formed.
    static void check_frames(const sim::ExtioBoardModel &extio)
    {
        const std::vector<sim::ExtioFrame> frames = extio.frames();
        EXPECT_GT(frames.size(), 0u);
        // A frame the board is still taking in is no noise.
        EXPECT_EQ(extio.noise(), 0u) << "bytes of a frame cut or interleaved";
        for (const sim::ExtioFrame &frame : frames) {
            EXPECT_TRUE(frame.checksum_ok);
            expect_well_formed(frame.bytes);
        }
    }
};

TEST_F(Stress, HundredUnplugsOfAP2ioBoardUnderLoad) { run(sim::Model::P2IO, 100, 60s); }

// Every detection of a Dragon board sends its start-up sequence (2 s of pauses).
TEST_F(Stress, UnplugsOfADragonBoardUnderLoad) { run(sim::Model::Dragon, 3, 60s); }
} // namespace
