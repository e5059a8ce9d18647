// Escaping, response reassembly and sequence numbers, without a board.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "board/packet.h"
#include "base/board_model.h"
#include "print_case.h"

namespace {
using Bytes = std::vector<std::uint8_t>;
using Next = ResponseReassembly::Next;

// The length byte counts only what follows it, so the packet is two bytes longer than length says:
// 0xAA gives 172 bytes.
Bytes packet_of_length(std::uint8_t length, std::uint8_t fill)
{
    Bytes packet(std::size_t{length} + 2, fill);
    packet[0] = packet_sync;
    packet[1] = length;
    return packet;
}

struct EscapeCase {
    const char *name;
    Bytes packet;
    Bytes wire;
};

// An escaped byte goes out as the marker 0xFF followed by the byte's complement: 0xAA becomes 0xFF
// 0x55, and 0xFF becomes 0xFF 0x00. The second case thus grows from six bytes to eight. Byte zero
// is exempt even when it is 0xFF. In the last case the length 0x02 ends the packet after four
// bytes, whatever the array still holds behind them.
const EscapeCase escape_cases[] = {
    {"plain", {0xAA, 0x03, 0x01, 0x27, 0x01}, {0xAA, 0x03, 0x01, 0x27, 0x01}},
    {"syncAndMarkerInPayload", {0xAA, 0x04, 0x05, 0x24, 0xAA, 0xFF}, {0xAA, 0x04, 0x05, 0x24, 0xFF, 0x55, 0xFF, 0x00}},
    {"byteZeroNeverEscaped", {0xFF, 0x02, 0x01, 0x02}, {0xFF, 0x02, 0x01, 0x02}},
    {"sequenceByteEscaped", {0xAA, 0x02, 0xFF, 0x01}, {0xAA, 0x02, 0xFF, 0x00, 0x01}},
    {"onlyLengthPlusTwoBytesGoOut", {0xAA, 0x02, 0x01, 0x02, 0xAA, 0xFF}, {0xAA, 0x02, 0x01, 0x02}},
};

class PacketEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(PacketEscape, PutsTheWireBytes)
{
    const EscapeCase &c = GetParam();
    Bytes wire(transmit_buffer_size, 0xEE);
    const std::size_t count = escape_packet(c.packet.data(), wire.data(), wire.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(count)), c.wire);
    // escaped_size works from the packet alone and must give the same count as escape_packet, so a
    // change to the escaping has to reach both.
    EXPECT_EQ(escaped_size(c.packet.data()), c.wire.size());
}

INSTANTIATE_TEST_SUITE_P(PacketCases, PacketEscape, ::testing::ValuesIn(escape_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PacketEscape, EscapesALengthByteThatNeedsIt)
{
    // 0xAA is 170 bytes behind the length byte; all of them plain.
    const Bytes packet = packet_of_length(0xAA, 0x01);
    Bytes wire(transmit_buffer_size);
    // Only the length byte grows here: 172 packet bytes become 173 on the wire.
    ASSERT_EQ(escape_packet(packet.data(), wire.data(), wire.size()), packet.size() + 1);
    EXPECT_EQ(wire[0], 0xAA);
    EXPECT_EQ(wire[1], 0xFF);
    EXPECT_EQ(wire[2], 0x55);
    EXPECT_EQ(wire[3], 0x01);
}

TEST(PacketEscape, RefusesAPacketThatWouldNotFitAndWritesNothing)
{
    // The longest packet: 257 bytes, 258 on the wire with its length escaped;
    // two escaped payload bytes fill the transmit buffer, a third overflows it.
    Bytes packet = packet_of_length(0xFF, 0x00);
    // The filler 0x00 needs no escape, so each byte set here adds exactly one to the wire: 258 + 2
    // = 260, which is the whole buffer. An exact fit is still accepted.
    packet[10] = 0xAA;
    packet[11] = 0xFF;
    // The spare eight bytes lie behind the limit passed below, so a write past that limit would
    // land in memory the test owns and can inspect.
    Bytes wire(transmit_buffer_size + 8, 0xEE);
    EXPECT_EQ(escape_packet(packet.data(), wire.data(), transmit_buffer_size), transmit_buffer_size);

    packet[12] = 0xFF;
    // The accepted packet above filled the buffer; without a fresh fill its bytes would look like
    // writes of the refused call.
    std::fill(wire.begin(), wire.end(), 0xEE);
    EXPECT_EQ(escaped_size(packet.data()), transmit_buffer_size + 1);
    EXPECT_EQ(escape_packet(packet.data(), wire.data(), transmit_buffer_size), 0u);
    EXPECT_TRUE(std::all_of(wire.begin(), wire.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// Feeds reads to a reassembly whose destination is followed by guard bytes.
struct Fed {
    Bytes stored;       // the destination after finish
    std::int32_t count; // what finish returned
    // One entry for each read handed over; fewer than the reads given when done or gave_up ends
    // the feeding early.
    std::vector<Next> steps;
    bool guard_intact;
};

// Plays the reads into one reassembly as a caller would, stopping at done or gave_up. The bytes in
// start stand for what an earlier call stored: they take up part of capacity, but the reassembly
// begins behind them and finish does not count them.
Fed feed(const std::vector<Bytes> &reads, std::size_t capacity, std::int32_t expected = 3, bool continuation = false,
         Bytes start = {})
{
    constexpr std::size_t guard = 32;
    Bytes area(capacity + guard, 0xEE);
    std::copy(start.begin(), start.end(), area.begin());
    const std::size_t offset = start.size();
    ResponseReassembly reassembly(area.data() + offset, capacity - offset, expected, continuation);
    Fed fed;
    for (const Bytes &read : reads) {
        const Next next = reassembly.add_read(read.data(), static_cast<int>(read.size()));
        fed.steps.push_back(next);
        if (next == Next::done || next == Next::gave_up)
            break;
    }
    // finish is called however the feeding ended, since a response that was given up still has a
    // count of the bytes that came.
    fed.count = reassembly.finish();
    fed.stored.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(capacity));
    fed.guard_intact = std::all_of(area.begin() + static_cast<std::ptrdiff_t>(capacity), area.end(),
                                   [](std::uint8_t b) { return b == 0xEE; });
    return fed;
}

TEST(ResponseReassembly, OnlyTheSecondEmptyReadGivesUpAndGarbageIsNotEmpty)
{
    // The garbage reads ask for another try without using up the one empty read allowed. The empty
    // reads need not be neighbours: the first comes before the sync byte, the second after three
    // response bytes, and that one gives up. The last read, 0x24, is not handed over, so the count
    // stays 3.
    const Fed fed = feed({{0x12, 0x34}, {}, {0x56}, {0xAA, 0x05, 0x01}, {}, {0x24}}, receive_area_size);
    const std::vector<Next> steps = {Next::pause_and_read, Next::pause_and_read, Next::pause_and_read, Next::read,
                                     Next::gave_up};
    EXPECT_EQ(fed.steps, steps);
    EXPECT_EQ(fed.count, 3);
}

TEST(ResponseReassembly, CountsAMarkerWhoseDataByteIsStillToCome)
{
    ResponseReassembly::Next next;
    Bytes area(receive_area_size, 0);
    ResponseReassembly reassembly(area.data(), area.size(), 3, false);
    const Bytes first = {0xAA, 0x03, 0x05, 0x24, 0xFF};
    next = reassembly.add_read(first.data(), static_cast<int>(first.size()));
    EXPECT_EQ(next, Next::read);
    // Five raw bytes have come, but the marker is no response byte yet: four of the announced 3 +
    // 2 = 5 are there, so another read is needed.
    EXPECT_EQ(reassembly.received(), 4);
    const Bytes second = {0x55};
    next = reassembly.add_read(second.data(), 1);
    EXPECT_EQ(next, Next::done);
    EXPECT_EQ(reassembly.finish(), 5);
    // The data byte 0x55 turns into 0xAA in the marker's place, and the place behind the response
    // holds zero, not the raw 0x55.
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 6), (Bytes{0xAA, 0x03, 0x05, 0x24, 0xAA, 0x00}));
}

TEST(ResponseReassembly, AContinuationTakesEveryByteAsBodyAndUnescapesFromTheFirst)
{
    // Sync and length were stored by the first call; 0xAA here is a marker.
    const Fed fed = feed({{0xFF, 0x55, 0x24}, {0x00}}, 8, 1, true, {0xAA, 0x03});
    EXPECT_EQ(fed.steps, (std::vector<Next>{Next::read, Next::done}));
    // The two bytes of start are not in this count, though they are in stored.
    EXPECT_EQ(fed.count, 3);
    EXPECT_EQ(fed.stored, (Bytes{0xAA, 0x03, 0xAA, 0x24, 0x00, 0x00, 0xEE, 0xEE}));
}

struct OverlongCase {
    const char *name;
    std::size_t capacity;
    std::vector<Bytes> reads;
    Bytes kept; // the counted bytes, unescaped
};

Bytes body(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

// Takes its first argument by value, so the append works on a copy and calls can be nested.
Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The kept bytes show an area of 128. The first case announces 0x7F + 2 = 129 bytes, so one finds
// no room. The second announces 0x70 + 2 = 114, yet bytes behind that end are counted too while
// there is room: 64 + 40 + 24 = 128. With escapes the raw bytes fill the area, so the count after
// unescaping is smaller: 2 + 63 = 65.
const OverlongCase overlong_cases[] = {
    {"lengthTooLongForTheArea",
     receive_area_size,
     {joined({0xAA, 0x7F}, body(62, 0x11)), body(64, 0x22), body(64, 0x33)},
     joined(joined({0xAA, 0x7F}, body(62, 0x11)), body(64, 0x22))},
    {"extraBytesBehindTheResponse",
     receive_area_size,
     {joined({0xAA, 0x70}, body(62, 0x11)), body(40, 0x22), body(64, 0x33)},
     joined(joined(joined({0xAA, 0x70}, body(62, 0x11)), body(40, 0x22)), body(24, 0x33))},
    // 126 escaped bytes fit: 63 markers, each with its data byte 0xFF -> 0x00.
    {"allEscapes",
     receive_area_size,
     {joined({0xAA, 0x7F}, body(62, 0xFF)), body(64, 0xFF), body(64, 0xFF), body(64, 0xFF), body(64, 0xFF)},
     joined({0xAA, 0x7F}, body(63, 0x00))},
    // The marker in the last place counts; its data byte found no room.
    {"markerOnTheLastPlace", 5, {{0xAA, 0x05, 0x05, 0x24, 0xFF, 0x00, 0x01, 0x02}}, {0xAA, 0x05, 0x05, 0x24}},
    {"tinyArea", 1, {{0x12, 0xAA, 0xAA, 0x10, 0x01}, body(64, 0x44)}, {0xAA}},
    {"noRoomAtAll", 0, {{0xAA, 0x10}, body(64, 0x44)}, {}},
};

class ResponseContainment : public ::testing::TestWithParam<OverlongCase> {};

TEST_P(ResponseContainment, StoresWhatFitsAndCountsOnlyThat)
{
    const OverlongCase &c = GetParam();
    const Fed fed = feed(c.reads, c.capacity);
    // The guard lies directly behind the capacity, so it shows a store past the end even when the
    // count is right.
    EXPECT_TRUE(fed.guard_intact);
    EXPECT_GE(fed.count, 0);
    EXPECT_LE(static_cast<std::size_t>(fed.count), c.capacity);
    // The response is still read to its announced end, so nothing is left
    // on the board for the next exchange.
    EXPECT_EQ(fed.steps.back(), Next::done);

    // What is counted is the unescaped start of what was sent.
    ASSERT_EQ(fed.count, static_cast<std::int32_t>(c.kept.size()));
    // The count was asserted first because it sets the end of this range; a negative or too large
    // one would make the range invalid.
    EXPECT_EQ(Bytes(fed.stored.begin(), fed.stored.begin() + fed.count), c.kept);
}

INSTANTIATE_TEST_SUITE_P(ResponseReplies, ResponseContainment, ::testing::ValuesIn(overlong_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ResponseReassembly, GivesBackWhatTheSenderEscapedHoweverTheReadsFall)
{
    // The fixed seed repeats the same packets and cuts on each run, so the round number in a
    // failure is enough to find the case again.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        // Responses never carry a length of 0xAA or 0xFF; keep the escaped form within the area.
        const auto length = static_cast<std::uint8_t>(1 + random() % 60);
        // With at most 60 bytes behind the length, the worst wire form is 2 + 2 * 60 = 122 bytes,
        // within the 128 of the area.
        Bytes packet = packet_of_length(length, 0);
        for (std::size_t i = 2; i < packet.size(); ++i) {
            const std::uint32_t pick = random() % 4;
            // At least half of the bytes on average need an escape, far more than plain random
            // bytes would give.
            packet[i] = pick == 0 ? 0xAA : pick == 1 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        Bytes wire(transmit_buffer_size);
        wire.resize(escape_packet(packet.data(), wire.data(), wire.size()));

        std::vector<Bytes> reads;
        for (std::size_t at = 0; at < wire.size();) {
            // Reads of one to eight bytes cut the wire anywhere, also between a marker and its
            // data byte or between sync and length.
            const std::size_t take = std::min<std::size_t>(1 + random() % 8, wire.size() - at);
            reads.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                               wire.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
        }
        const Fed fed = feed(reads, receive_area_size);
        // feed stops at done, so any other last step means that the reads ran out before the
        // response was complete.
        ASSERT_EQ(fed.steps.back(), Next::done) << "round " << round;
        ASSERT_EQ(fed.count, static_cast<std::int32_t>(packet.size())) << "round " << round;
        ASSERT_EQ(Bytes(fed.stored.begin(), fed.stored.begin() + fed.count), packet) << "round " << round;
    }
}

TEST(SequenceCounter, EveryStepHandsOutItsOwnNumber)
{
    // Eight callers take 20000 numbers each at once, each under
    // exchange_lock as send_command takes them. If two could take the same
    // step, some number would come out more often than the others.
    create_locks();
    constexpr int callers = 8;
    constexpr int steps = 20000;
    const std::uint8_t start = sequence_counter;
    std::vector<std::vector<std::uint8_t>> taken(callers);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            ++ready;
            while (ready.load() < callers) {
            }
            for (int i = 0; i < steps; ++i) {
                const SectionGuard exchange(exchange_lock);
                taken[c].push_back(advance_sequence(BoardType::Dragon));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    std::map<int, int> times;
    for (const auto &numbers : taken) {
        for (std::uint8_t number : numbers)
            ++times[number];
    }
    ASSERT_EQ(times.size(), 16u);
    for (const auto &[number, count] : times)
        EXPECT_EQ(count, callers * steps / 16) << "number " << number;
    EXPECT_EQ(sequence_counter, (start + callers * steps) % 16);
}

TEST(SequenceCounter, RunsModuloTheBoardsRange)
{
    struct Case {
        BoardType type;
        int period;
    };
    for (const Case c : {Case{BoardType::Dragon, 16}, Case{BoardType::Chimera, 16}, Case{BoardType::P2IO, 15}}) {
        sequence_counter = 0;
        for (int i = 1; i <= 2 * c.period; ++i)
            ASSERT_EQ(advance_sequence(c.type), i % c.period) << static_cast<int>(c.type) << " step " << i;
    }
    // A kept number beyond the range still leads to one within it.
    sequence_counter = 0xFE;
    EXPECT_EQ(advance_sequence(BoardType::Dragon), 0xFF % 16);
    sequence_counter = 0xFF;
    EXPECT_EQ(advance_sequence(BoardType::P2IO), 0);
}
} // namespace
