// Frame assembly and pad-word decoding, without a board.
#include <gtest/gtest.h>

#include <vector>

#include "board/input_poll.h"
#include "print_case.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Feeds hand-written reads to FrameAssembler and fixed frames to decode_pad_word, and compares the
// results with tables. The assembly tests pass reads to add_read one at a time until it returns
// true, then look at frame(). The decoding tests skip the assembler and build 12-byte frames
// directly, of which only bytes 1 to 3 should shape the pad word. Those bits are active low, so
// 0xFF in all three means no input.
struct AssemblyCase {
    const char *name;
    std::vector<Bytes> reads;
    int completes_after; // reads taken when the frame completes; 0: never
    Bytes first_bytes;   // frame bytes 0 to 3 once complete
};

// Reads of 12 or 16 bytes complete a frame at once, 4-byte reads count as thirds of one, and other
// lengths are passed over without disturbing packets already held. A 4-byte read starting with
// 0x80 begins the frame again: in leadRestartsAfterTwo it arrives third, drops the two before it,
// and the frame completes on read 5.
const AssemblyCase assembly_cases[] = {
    {"one12ByteRead", {{0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 1, {0x80, 1, 2, 3}},
    {"one16ByteRead", {{0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, 1, {0x00, 1, 2, 3}},
    {"threePackets", {{0x80, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, 3, {0x80, 1, 2, 3}},
    {"threePacketsWithoutLead", {{0x10, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, 3, {0x10, 1, 2, 3}},
    {"leadRestartsAfterOne", {{9, 9, 9, 9}, {0x80, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, 4, {0x80, 1, 2, 3}},
    {"leadRestartsAfterTwo",
     {{9, 9, 9, 9}, {9, 9, 9, 9}, {0x80, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}},
     5,
     {0x80, 1, 2, 3}},
    {"wrongLengthsStoreNothing",
     {{0x80, 1, 2}, {0x80, 1, 2, 3, 4, 5, 6}, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
     0,
     {}},
    {"wrongLengthBetweenPackets",
     {{0x80, 1, 2, 3}, {7, 7, 7, 7, 7, 7, 7}, {4, 5, 6, 7}, {8, 9, 10, 11}},
     4,
     {0x80, 1, 2, 3}},
    {"longReadAfterPackets", {{0x80, 1, 2, 3}, {0x80, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11}}, 2, {0x80, 5, 6, 7}},
};

class FrameAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(FrameAssembly, CompletesOnTheRightRead)
{
    const AssemblyCase &c = GetParam();
    FrameAssembler assembler;
    int completed = 0;
    // Stops at the first completed frame, so reads after it would not be fed. Storing i + 1 leaves
    // 0 free to mean that no read completed one.
    for (std::size_t i = 0; i < c.reads.size() && completed == 0; ++i) {
        if (assembler.add_read(c.reads[i].data(), static_cast<int>(c.reads[i].size())))
            completed = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(completed, c.completes_after);
    // A case that never completes has empty first_bytes, which four frame bytes could not equal.
    if (completed != 0) {
        EXPECT_EQ(Bytes(assembler.frame(), assembler.frame() + 4), c.first_bytes);
    }
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Reads, FrameAssembly, ::testing::ValuesIn(assembly_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The table above compares only frame bytes 0 to 3; this checks that the second and third packets
// land behind them in order.
TEST(FrameAssembly, PacketsAfterTheLeadFillBytes4To11)
{
    FrameAssembler assembler;
    const Bytes reads[] = {{0x80, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
    for (const Bytes &read : reads)
        assembler.add_read(read.data(), 4);
    EXPECT_EQ(Bytes(assembler.frame(), assembler.frame() + 12), (Bytes{0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

struct DecodeCase {
    std::uint8_t byte1, byte2, byte3;
    std::uint32_t sd_word, hd_word;
};

// Byte 1 inverted gives pad bits 16 to 23, byte 2 bits 8 to 15 and byte 3 bits 0 to 7, less the
// bits that are no input. For 7F FE BF the inverted bytes are 80 01 40, hence 0x800140.
TEST(PadWord, DecodesActiveLowBits)
{
    const DecodeCase cases[] = {
        {0xFF, 0xFF, 0xFF, 0x000000, 0x000000}, {0x00, 0x00, 0x00, 0xDFDF70, 0xDFDF7F},
        {0xFE, 0xFF, 0xFF, 0x010000, 0x010000}, // byte 1 bit 0 is pad bit 16
        {0xDF, 0xDF, 0xFF, 0x000000, 0x000000}, // bit 5 of bytes 1 and 2 is no input
        {0xFF, 0x7F, 0xFF, 0x008000, 0x008000}, {0xFF, 0xFF, 0x7F, 0x000000, 0x000000}, // nor is bit 7 of byte 3
        {0xFF, 0xFF, 0xF0, 0x000000, 0x00000F}, // bits 0 to 3 of byte 3 only on HD
        {0xFF, 0xFF, 0xEF, 0x000010, 0x000010}, {0x7F, 0xFE, 0xBF, 0x800140, 0x800140},
    };
    for (const DecodeCase &c : cases) {
        // Byte 0 varies while the expected word stays the same, so the lead value must not leak
        // into the result.
        for (std::uint8_t byte0 : {0x00, 0x80, 0xFF}) {
            const std::uint8_t frame[12] = {byte0, c.byte1, c.byte2, c.byte3, 1, 2, 3, 4, 5, 6, 7, 8};
            // Same bytes 0 to 3 with a different tail: bytes 4 to 11 must not matter either.
            const std::uint8_t other_tail[12] = {byte0, c.byte1, c.byte2, c.byte3, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
            // The unary plus makes the stream print each byte as a number, not as a character.
            EXPECT_EQ(decode_pad_word(frame, false), c.sd_word)
                << std::hex << +c.byte1 << ' ' << +c.byte2 << ' ' << +c.byte3;
            EXPECT_EQ(decode_pad_word(frame, true), c.hd_word)
                << std::hex << +c.byte1 << ' ' << +c.byte2 << ' ' << +c.byte3;
            EXPECT_EQ(decode_pad_word(other_tail, true), c.hd_word);
        }
    }
}

// Walking one bit at a time exposes two swapped bits, which a frame with all inputs active would
// hide.
TEST(PadWord, EachInputBitMapsToOnePadBit)
{
    // A single active input walked through each bit of bytes 1 to 3: the pad
    // word it gives on an HD cabinet (0 where the bit is no input).
    const std::uint32_t expected[3][8] = {
        {0x010000, 0x020000, 0x040000, 0x080000, 0x100000, 0, 0x400000, 0x800000},
        {0x000100, 0x000200, 0x000400, 0x000800, 0x001000, 0, 0x004000, 0x008000},
        {0x000001, 0x000002, 0x000004, 0x000008, 0x000010, 0x000020, 0x000040, 0},
    };
    for (int byte = 1; byte <= 3; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // Bytes 1 to 3 start at 0xFF, the idle state; left at zero they would read as active
            // inputs.
            std::uint8_t frame[12] = {0, 0xFF, 0xFF, 0xFF};
            // Clears just the bit under test: bit 3 gives 0xF7, which in byte 2 must decode to
            // 0x000800, expected[1][3].
            frame[byte] = static_cast<std::uint8_t>(~(1u << bit));
            EXPECT_EQ(decode_pad_word(frame, true), expected[byte - 1][bit]) << "byte " << byte << " bit " << bit;
        }
    }
}
} // namespace
