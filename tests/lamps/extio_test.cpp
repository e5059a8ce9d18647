// The EXTIO lamp export: the frame, the change test, the SD decision by bit
// 14 and the override that the HD writers apply.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "base/locks.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "lamps/extio.h"
#include "lamps/lamp_state.h"

namespace {

// The frames handed to the transport, kept by an extio_sender of the test's
// own in place of the transport.
using Frame = std::array<std::uint8_t, 4>;

// Guards sent_frames_store: ConcurrentCallersLoseNoWord drives the export from four threads, and
// record_frame runs on whichever of them calls it.
std::mutex sent_frames_mutex;
std::vector<Frame> sent_frames_store;

// Stands in for the transport in extio_sender. The four bytes are copied out at once, so the
// record does not depend on how long the caller's buffer lives.
void record_frame(const std::uint8_t *frame)
{
    std::lock_guard lock(sent_frames_mutex);
    sent_frames_store.push_back({frame[0], frame[1], frame[2], frame[3]});
}

// Returns a copy made under the lock, so a test can compare it or take back() while the store is
// free to grow.
std::vector<Frame> sent_frames()
{
    std::lock_guard lock(sent_frames_mutex);
    return sent_frames_store;
}

// Brings the bytes of build_extio_frame into the Frame type, so that they compare with == against
// the literals and the recorded frames.
Frame frame_of(std::uint32_t word)
{
    const ExtioFrame frame = build_extio_frame(word);
    return {frame.bytes[0], frame.bytes[1], frame.bytes[2], frame.bytes[3]};
}

// Frames as the lamp board receives them, for the words the tests send.
const Frame frame_none = {0x80, 0x00, 0x00, 0x00};
// The last byte is the sum of the first three cut to seven bits: 0x80 + 0x00 + 0x40 = 0xC0, which
// leaves 0x40.
const Frame frame_bit14 = {0x80, 0x00, 0x40, 0x40};
const Frame frame_bit19 = {0x80, 0x08, 0x00, 0x08};
const Frame frame_bits19_14 = {0x80, 0x08, 0x40, 0x48};

struct FrameCase {
    std::uint32_t word;
    Frame frame;
};

class ExtioFrameBytes : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ExtioFrameBytes, CarryTheFrameBitsAndTheirSum) { EXPECT_EQ(frame_of(GetParam().word), GetParam().frame); }

// Three groups of bits reach the frame, together the mask 0x78784000. With all of them set the sum
// is 0xF8 + 0x78 + 0x40 = 0x1B0, and its low seven bits are 0x30. 0xFFFFFFFF must give the same
// frame, and the complement 0x8787BFFF the empty one.
INSTANTIATE_TEST_SUITE_P(
    ExtioWords, ExtioFrameBytes,
    ::testing::Values(FrameCase{0x00000000, {0x80, 0x00, 0x00, 0x00}}, FrameCase{0x00004000, {0x80, 0x00, 0x40, 0x40}},
                      FrameCase{0x00080000, {0x80, 0x08, 0x00, 0x08}}, FrameCase{0x00084000, {0x80, 0x08, 0x40, 0x48}},
                      FrameCase{0x40000000, {0xC0, 0x00, 0x00, 0x40}},
                      // The sum wraps before its mask.
                      FrameCase{0x78784000, {0xF8, 0x78, 0x40, 0x30}}, FrameCase{0xFFFFFFFF, {0xF8, 0x78, 0x40, 0x30}},
                      // Every bit outside the frame.
                      FrameCase{0x8787BFFF, {0x80, 0x00, 0x00, 0x00}}));

class ExtioExport : public CabinetTest {
protected:
    // Detects, then listens in place of the transport.
    void start(std::optional<sim::Model> model)
    {
        if (model)
            cabinet.plug(*model);
        kiv_io_init(nullptr, nullptr, nullptr);
        // Must follow kiv_io_init, because detection stores a sender of its own and would replace
        // the recorder.
        extio_sender.store(record_frame);
        // Drops what detection logged, so that tests can compare the whole log with the lines of
        // their own calls.
        clear_log();
    }
};

TEST_F(ExtioExport, SendsOnlyWhenTheWholeWordChanges)
{
    start(std::nullopt);
    kiv_io_set_lights_extio(0);
    EXPECT_TRUE(sent_frames().empty()) << "the stored word starts at 0";

    // 0x80001 and 0x80002 differ only in bits outside the frame. The change test looks at the
    // whole word, so both are sent and the same frame goes out twice; the repeated 0x80001 is not
    // sent.
    kiv_io_set_lights_extio(0x80001);
    kiv_io_set_lights_extio(0x80001);
    kiv_io_set_lights_extio(0x80002);
    EXPECT_EQ(sent_frames(), (std::vector<Frame>{frame_bit19, frame_bit19}));
    EXPECT_EQ(last_extio_word.load(), 0x80002u);
}

TEST_F(ExtioExport, WordDroppedWithoutTransportIsStillStored)
{
    start(std::nullopt);
    extio_sender.store(empty_extio_sender);
    kiv_io_set_lights_extio(0x80000);
    EXPECT_EQ(last_extio_word.load(), 0x80000u);

    extio_sender.store(record_frame);
    // The recorder listens now, but the word equals the one stored while there was no transport,
    // so it counts as unchanged and is not made up for.
    kiv_io_set_lights_extio(0x80000);
    EXPECT_TRUE(sent_frames().empty());
}

struct SdCase {
    const char *name;
    std::optional<sim::Model> model;
    // Whether bit 14 settles the cabinet as SD while no lamp word has decided it. With a P2IO
    // board the writer and lamps_detected must stay as they were.
    bool decides_sd;
};

class ExtioSdDecision : public ExtioExport, public ::testing::WithParamInterface<SdCase> {};

TEST_P(ExtioSdDecision, Bit14WhileUndecided)
{
    start(GetParam().model);
    // Kept for the case without a decision, where the writer must be the one that detection left.
    const LampWriter before = lamp_writer.load();

    kiv_io_set_lights_extio(0x4000);
    EXPECT_EQ(sent_frames(), std::vector<Frame>{frame_bit14});
    if (GetParam().decides_sd) {
        EXPECT_EQ(logged(), std::vector<LogLine>{detected_sd_line()});
        EXPECT_EQ(lamp_writer.load(), &write_lamps_sd);
        EXPECT_TRUE(lamps_detected.load());
        EXPECT_FALSE(hd_cabinet.load());
    } else {
        EXPECT_TRUE(logged().empty());
        EXPECT_EQ(lamp_writer.load(), before);
        EXPECT_FALSE(lamps_detected.load());
    }

    // Decided or not, bit 14 is sent as the host gave it.
    kiv_io_set_lights_extio(0);
    EXPECT_EQ(sent_frames().back(), frame_none);
}

INSTANTIATE_TEST_SUITE_P(ExtioBoards, ExtioSdDecision,
                         ::testing::Values(SdCase{"NoBoard", std::nullopt, true},
                                           SdCase{"P2IO", sim::Model::P2IO, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExtioExport, SdDecisionWithoutBoardLeavesOneWarningPerLampWord)
{
    start(std::nullopt);
    kiv_io_set_lights_extio(0x4000);
    clear_log();
    // 0x0C and 0xFF contain bit 0x04, which makes an undecided cabinet HD in the override tests.
    // Here the SD decision came first and has to stand.
    for (std::uint32_t word : {0x00u, 0x0Cu, 0xFFu}) {
        kiv_io_set_lights_p3io(word);
        EXPECT_EQ(logged(), std::vector<LogLine>{disconnected_line(p3io_lights_tag)});
        EXPECT_EQ(lamp_writer.load(), &write_lamps_sd) << "an HD word changes nothing once decided";
        clear_log();
    }
}

// The two writers that own bit 14, on an HD cabinet.
struct OverrideCase {
    const char *name;
    LampWriter writer;
};

class ExtioOverride : public ExtioExport, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(ExtioOverride, HdWriterResendsTheStoredWordWithTheNewBit14)
{
    const LampWriter writer = GetParam().writer;
    start(sim::Model::P2IO);
    kiv_io_set_lights_p3io(0x04); // an HD cabinet
    ASSERT_TRUE(hd_cabinet.load());
    // Stored after the 0x04 word, since that word chooses a writer itself. Each of the two writers
    // is thus tested from the same HD state.
    lamp_writer.store(writer);

    kiv_io_set_lights_p3io(0x01);
    EXPECT_FALSE(extio_override.load());
    EXPECT_TRUE(sent_frames().empty()) << "0 with bit 14 cleared is still 0";

    kiv_io_set_lights_extio(0x80000);
    // With bit 14 cleared, 0x84000 becomes 0x80000, which is already stored, so the second call
    // sends nothing.
    kiv_io_set_lights_extio(0x84000);
    EXPECT_EQ(sent_frames(), std::vector<Frame>{frame_bit19}) << "the override clears bit 14";
    EXPECT_EQ(last_extio_word.load(), 0x80000u);

    // Sets the override without a new EXTIO word from the host: the stored 0x80000 becomes 0x84000
    // and is sent again.
    kiv_io_set_lights_p3io(0x04);
    EXPECT_TRUE(extio_override.load());
    EXPECT_EQ(sent_frames().back(), (Frame{0x80, 0x08, 0x40, 0x48}));
    EXPECT_EQ(last_extio_word.load(), 0x84000u);

    kiv_io_set_lights_p3io(0x08);
    EXPECT_EQ(sent_frames().size(), 2u) << "bit 14 was already set";

    kiv_io_set_lights_p3io(0x02);
    EXPECT_EQ(sent_frames().back(), frame_bit19);
    EXPECT_EQ(sent_frames().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(ExtioWriters, ExtioOverride,
                         ::testing::Values(OverrideCase{"HdOverride", write_lamps_hd_override},
                                           OverrideCase{"P2ioHd", write_lamps_p2io_hd}),
                         [](const auto &info) { return std::string(info.param.name); });

// The word 0x04 that detects HD turns the override on. write_lamps_hd leaves it alone even for
// 0x00, so 0x80000 goes out with bit 14 added.
TEST_F(ExtioExport, PlainHdWriterKeepsTheOverrideOfTheDetection)
{
    start(sim::Model::P2IO);
    kiv_io_set_lights_p3io(0x04);
    lamp_writer.store(write_lamps_hd);
    kiv_io_set_lights_p3io(0x00);
    kiv_io_set_lights_extio(0x80000);
    EXPECT_EQ(sent_frames(), std::vector<Frame>{frame_bits19_14});
}

TEST_F(ExtioExport, ConcurrentCallersLoseNoWord)
{
    start(sim::Model::P2IO);
    constexpr int threads = 4;
    constexpr int words_each = 512;
    // Every word distinct and non-zero; the frame bits run through all 512
    // values, the thread's number sits outside them.
    auto word_of = [](int thread, int i) {
        // Bits 0-3 of i go to 27-30, bits 4-7 to 19-22 and bit 8 to 14. For thread 2 and i = 0x1A5
        // the word is 0x28000000 | 0x500000 | 0x4000 | 3 = 0x28504003.
        const auto n = static_cast<std::uint32_t>(i);
        return ((n & 0x0F) << 27) | (((n >> 4) & 0x0F) << 19) | (((n >> 8) & 1) << 14) |
               static_cast<std::uint32_t>(thread + 1);
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([t, word_of] {
            for (int i = 0; i < words_each; ++i)
                kiv_io_set_lights_extio(word_of(t, i));
        });
    }
    for (std::thread &caller : callers)
        caller.join();

    const std::vector<Frame> frames = sent_frames();
    // Each of the 4 * 512 = 2048 words differs from any other, so whatever the interleaving, each
    // call sees a change and must send one frame.
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(threads * words_each));
    ASSERT_FALSE(frames.empty());
    // Holds only if storing a word and sending its frame are one step under a lock. Otherwise two
    // callers could store in one order and send in the other.
    EXPECT_EQ(frames.back(), frame_of(last_extio_word.load())) << "the board shows the stored word";
}

} // namespace
