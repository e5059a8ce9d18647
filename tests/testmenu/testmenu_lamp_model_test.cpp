// The test menu's model of the library's lamp state, against the library
// itself: a long run of lamp words, polls (with their lamp refresh) and
// reconnections on a simulated cabinet, and after each step the model's
// table, its record of the EXTIO word and what it says the board lights
// must be the library's.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "board/usb_link.h"
#include "facts.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "lamps/extio.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"

namespace testmenu {
// Has to be in the enum's own namespace, where GoogleTest finds it by argument-dependent lookup; a
// mismatch of table sets then prints names.
void PrintTo(LampTable table, std::ostream *out) { *out << name_of(table); }
} // namespace testmenu

namespace {
using testmenu::LampTable;

// The sinks are plain functions with no context argument, so they reach the running test's model
// through this pointer. They use it unchecked: it must be set before they are installed.
testmenu::Facts *facts_target = nullptr;

// Each sink hands its formatted line, cut to 1023 characters, to the model, which thereby hears
// what the library logs.
#define MODEL_TEST_SINK(name)                                                                                          \
  void sink_##name(const char *tag, const char *format, ...)                                                           \
  {                                                                                                                    \
    char text[1024];                                                                                                   \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    std::vsnprintf(text, sizeof text, format, args);                                                                   \
    va_end(args);                                                                                                      \
    facts_target->logged(#name, tag, text);                                                                            \
  }
MODEL_TEST_SINK(verbose)
MODEL_TEST_SINK(info)
MODEL_TEST_SINK(warning)
MODEL_TEST_SINK(error)
#undef MODEL_TEST_SINK

LampWriter writer_of(LampTable table)
{
    // Gives the library function that lamp_writer must hold when the model is in this table; a
    // value outside the list gives nullptr.
    switch (table) {
    case LampTable::None:
        return empty_lamp_writer;
    case LampTable::Deciding:
        return detect_lamps;
    case LampTable::SD:
        return write_lamps_sd;
    case LampTable::HD:
        return write_lamps_hd;
    case LampTable::HDOverride:
        return write_lamps_hd_override;
    case LampTable::P2io:
        return write_lamps_p2io;
    case LampTable::P2ioHD:
        return write_lamps_p2io_hd;
    }
    return nullptr;
}

// The bits compared with the lamps behind the pass-through: 14, 19 to 22 and 27 to 30, together
// 0x78784000. A word of 1u << 3 is therefore expected to arrive as 0.
constexpr std::uint32_t extio_mask = (1u << 14) | (0xFu << 19) | (0xFu << 27);

struct RunCase {
    const char *name;
    sim::Model model;
    const char *settings;
    int steps;
    int reconnections; // spread over the run
    std::set<LampTable> tables; // the run goes through each of them
    std::uint32_t first_extio = 0; // an EXTIO word before the run: bit 14 makes an SD cabinet
};

class TestMenuLampModel : public CabinetTest, public testing::WithParamInterface<RunCase> {};

// Each step does one thing to the library: a reconnection, a P3IO word, an EXTIO word or some
// polls. The model is told of the words directly, but of reconnections and polls only through the
// log sinks. After each step its snapshot is compared with the library's own lamp_writer and
// last_extio_word.
TEST_P(TestMenuLampModel, FollowsTheLibraryThroughWordsRefreshesAndReconnections)
{
    const RunCase &c = GetParam();
    sim::Board &board = cabinet.plug(c.model);
    directory.write(c.settings);
    testmenu::Facts facts;
    // The target comes before the sinks, and the sinks before kiv_io_init, so that the model also
    // gets the lines logged during initialisation.
    facts_target = &facts;
    kiv_io_set_loggers(sink_verbose, sink_info, sink_warning, sink_error);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));

    // Moves the library to the SD table before the first step, so the run's set of tables does not
    // include the one it started from.
    if (c.first_extio != 0) {
        facts.will_set_extio(c.first_extio);
        kiv_io_set_lights_extio(c.first_extio);
        ASSERT_EQ(facts.snapshot().table, LampTable::SD);
    }
    // A fixed seed repeats the same run each time. Plain % on the generator's output, instead of a
    // standard distribution, keeps the sequence the same across standard libraries.
    std::mt19937 random(20);
    const std::uint32_t p3io_words[] = {0, 0x01, 0x02, 0x04, 0x08, 0x0C, 0x10, 0x20, 0x40, 0x80, 0x13, 0xF3, 0xFF};
    const std::uint32_t extio_words[] = {0, 1u << 14, 1u << 19, (1u << 14) | (1u << 27), 0x78784000, 1u << 3};
    const auto pick = [&](const auto &words) { return words[random() % std::size(words)]; };
    const auto polls = [&](int count) {
        for (int i = 0; i < count; ++i)
            kiv_io_read_pad();
    };
    int reconnected = 0;
    std::set<LampTable> tables;
    for (int step = 0; step < c.steps; ++step) {
        const unsigned roll = random() % 100;
        std::string what;
        // With 250 steps and 5 reconnections this hits steps 41, 83, 125, 166 and 208. The next
        // would be 250, which the loop does not reach.
        if (step == c.steps * (reconnected + 1) / (c.reconnections + 1)) {
            // At even spaces through the run.
            what = "reconnection";
            ++reconnected;
            // Nothing here tells the model about the reconnection; it has to follow from the
            // logged lines.
            reconnect(board);
            // Without these polls the comparison below would come before the refresh.
            polls(17); // the refresh after a detection, as the menu's host waits for it
        } else if (roll < 45) {
            const std::uint32_t word = pick(p3io_words);
            what = "p3io " + std::to_string(word);
            // Read before the call, so that the checks below can tell whether this one word sent a
            // command.
            const std::size_t commands = board.lamp_commands();
            // The model predicts first, from the state before the word; the library then gets the
            // same word and is held to the prediction.
            const auto outcome = facts.will_set_p3io(word);
            kiv_io_set_lights_p3io(word);
            // A prediction with outputs means exactly one new lamp command, lighting just those
            // outputs; one without means that the board receives none.
            if (outcome.outputs) {
                EXPECT_EQ(board.lamp_commands(), commands + 1) << step << ": " << what;
                // Must stop the test when there are no lamps, because the next line dereferences
                // them.
                ASSERT_TRUE(board.lamps()) << step;
                EXPECT_EQ(board.lamps()->lit, *outcome.outputs) << step << ": " << what;
            } else {
                EXPECT_EQ(board.lamp_commands(), commands) << step << ": " << what;
            }
            // As the menu's host does: after a change of table, the refresh,
            // which sends the frame of the new bit 14.
            if (outcome.switches)
                polls(17);
            // Checked on the P2IO model only, where the EXTIO frame passes through the board.
            // value_or(0) treats a frame that never came as all lamps off.
            if (outcome.override_frame && c.model == sim::Model::P2IO) {
                EXPECT_EQ(board.pass_through().lamps().value_or(0), outcome.extio_after & extio_mask)
                    << step << ": " << what;
            }
        } else if (roll < 80) {
            const std::uint32_t word = pick(extio_words);
            what = "extio " + std::to_string(word);
            const auto outcome = facts.will_set_extio(word);
            kiv_io_set_lights_extio(word);
            // Here the check does not depend on a flag in the outcome: after any EXTIO word the
            // lamps must equal the masked word.
            if (c.model == sim::Model::P2IO) {
                EXPECT_EQ(board.pass_through().lamps().value_or(0), outcome.word & extio_mask) << step << ": " << what;
            }
            if (outcome.switches)
                polls(17);
        } else {
            // 1 to 20 polls, so a step can fall short of the 17 used above or go beyond them.
            const int count = 1 + static_cast<int>(random() % 20);
            what = "polls " + std::to_string(count);
            polls(count);
        }
        const auto shot = facts.snapshot();
        tables.insert(shot.table);
        // Ends the test at the first difference, as later steps build on the state reached here.
        ASSERT_EQ(lamp_writer.load(), writer_of(shot.table)) << step << ": " << what << ", the model has "
                                                             << testmenu::name_of(shot.table);
        ASSERT_EQ(last_extio_word.load(), shot.extio_sent) << step << ": " << what;
    }
    // Guards the spacing formula: a case with too few steps for its reconnections would skip some.
    EXPECT_EQ(reconnected, c.reconnections);
    // Compared for equality, so a table that was reached but is not listed fails as well as one
    // that was missed.
    EXPECT_EQ(tables, c.tables);
    facts_target = nullptr;
}

// The two Dragon HD cases list Deciding because snapshots taken before the choice still show it.
// DragonSd sends bit 14 first and must stay in SD, even across its reconnection at step 60.
INSTANTIATE_TEST_SUITE_P(Runs, TestMenuLampModel,
                         testing::Values(RunCase{"P2io", sim::Model::P2IO, "io=VCOM2\nx=3\nextio=VCOM1\nhd=0\n", 250,
                                                 5, {LampTable::P2io, LampTable::P2ioHD}},
                                         RunCase{"DragonSd", sim::Model::Dragon, "io=VCOM4\nx=3\nextio=VNONE\nhd=0\n",
                                                 120, 1, {LampTable::SD}, 1u << 14},
                                         RunCase{"DragonHd", sim::Model::Dragon, "io=VCOM4\nx=3\nextio=VNONE\nhd=0\n",
                                                 120, 1, {LampTable::Deciding, LampTable::HD}},
                                         RunCase{"DragonHdOverride", sim::Model::Dragon,
                                                 "io=VCOM4\nx=3\nextio=VNONE\nhd=1\n", 120, 1,
                                                 {LampTable::Deciding, LampTable::HDOverride}}),
                         [](const testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

} // namespace
