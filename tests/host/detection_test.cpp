// Finding and opening the board, as the host sees it through the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "board/usb_link.h"
#include "fake_velmora.h"
#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "cabinet_test.h"
#include "kivio.h"

namespace {
using sim::Event;
using Kind = sim::Event::Kind;

// Keeps the order and drops the values, for tests where the sequence of requests is the point.
std::vector<Kind> kinds(const std::vector<Event> &events)
{
    std::vector<Kind> all;
    for (const Event &event : events)
        all.push_back(event.kind);
    return all;
}

class Detection : public CabinetTest {};

// An empty cabinet takes the search through all three models. Besides the log, the test checks the
// shared state that a failed init leaves behind.
TEST_F(Detection, NoBoardLogsEveryModelAndFails)
{
    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(logged(), no_board_lines());
    EXPECT_EQ(usb_handle.load(), nullptr);
    EXPECT_EQ(board_type.load(), BoardType::NoBoard);
    // The pointers lead to the empty functions and are not null, so lamp calls without a board
    // still have a target.
    EXPECT_EQ(lamp_writer.load(), &empty_lamp_writer);
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
}

struct ModelCase {
    const char *name;
    sim::Model model;
    // Both the number in the "Board type" line and the integer value of the BoardType.
    int type;
    // Grows with the position in the table: a Dragon gives two lines, a Chimera three and a P2IO
    // four, as each model tried before adds its own line.
    std::vector<LogLine> lines;
};

class DetectionOfModel : public CabinetTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(DetectionOfModel, LogsTheModelFound)
{
    const ModelCase &c = GetParam();
    sim::Board &board = cabinet.plug(c.model);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Compares only as many lines as the case lists, so what init logs after detection is left
    // open.
    EXPECT_EQ(logged_first(c.lines.size()), c.lines);
    EXPECT_EQ(static_cast<int>(board_type.load()), c.type);
    EXPECT_NE(usb_handle.load(), nullptr);
    const std::vector<Event> setup = board.events();
    // Stops the test before setup[0] and setup[1] are read if the board saw fewer requests.
    ASSERT_GE(setup.size(), 2u);
    EXPECT_EQ(setup[0].kind, Kind::SetConfiguration);
    EXPECT_EQ(setup[0].value, 1u);
    EXPECT_EQ(setup[1].kind, Kind::ClaimInterface);
    EXPECT_EQ(setup[1].value, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Models, DetectionOfModel,
    ::testing::Values(
        ModelCase{"dragon", sim::Model::Dragon, 0, {board_type_line(0), detected_dragon_line()}},
        ModelCase{"chimera", sim::Model::Chimera, 1, {no_dragon_line(), board_type_line(1), detected_chimera_line()}},
        ModelCase{"p2io",
                  sim::Model::P2IO,
                  2,
                  {no_dragon_line(), no_chimera_line(), board_type_line(2), detected_p2io_line()}}),
    [](const auto &info) { return std::string(info.param.name); });

// The P2IO board is plugged in first on purpose: if plugging order decided, it would win. The
// Chimera comes earlier in the table and must be taken.
TEST_F(Detection, FirstModelInTableOrderWins)
{
    sim::Board &p2io = cabinet.plug(sim::Model::P2IO);
    sim::Board &chimera = cabinet.plug(sim::Model::Chimera);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(logged_first(3), (std::vector<LogLine>{no_dragon_line(), board_type_line(1), detected_chimera_line()}));
    EXPECT_EQ(board_type.load(), BoardType::Chimera);
    // A board that loses must not be touched at all, not even configured and released again.
    EXPECT_TRUE(p2io.events().empty());
    // The Chimera board was opened: configured and its interface claimed.
    const std::vector<sim::Event> events = chimera.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, sim::Event::Kind::SetConfiguration);
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(events[1].kind, sim::Event::Kind::ClaimInterface);
    EXPECT_EQ(events[1].value, 0u);
}

// The Dragon is 0x1CCF with product 0x8008. This one differs by one in the product, so matching on
// the vendor alone would open it.
TEST_F(Detection, OtherProductOfTheDragonVendorIsNotMatched)
{
    sim::BoardConfig config;
    config.ids = sim::UsbIds{0x1CCF, 0x8009};
    sim::Board &stranger = cabinet.plug(config);
    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(logged(), no_board_lines());
    EXPECT_TRUE(stranger.events().empty());
}

TEST_F(Detection, ConfiguresTheValueOfTheFirstConfiguration)
{
    sim::BoardConfig config;
    config.model = sim::Model::P2IO;
    // Differs from the usual 1, to show that the value comes from the board's descriptor and is
    // not a constant.
    config.configuration_value = 3;
    config.interfaces = 2;
    sim::Board &board = cabinet.plug(config);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    const std::vector<Event> events = board.events();
    ASSERT_GE(events.size(), 3u);
    // The expected values run 3, 0, 1: the configuration, then both interfaces in rising order.
    EXPECT_EQ(events[0].value, 3u);
    EXPECT_EQ(events[1].value, 0u);
    EXPECT_EQ(events[2].kind, Kind::ClaimInterface);
    EXPECT_EQ(events[2].value, 1u);
}

// Each refusal: the line it logs, and the board closed behind it.
struct RefusalCase {
    const char *name;
    // Called twice: with a null board before plugging, to shape the configuration, and with the
    // board afterwards, to set refusals that need it. An entry must therefore test the pointer
    // before using it.
    void (*refuse)(sim::BoardConfig &config, sim::Board *board);
    // Takes the place of the Dragon's "not found" line, which is the first line of a search
    // without any board.
    LogLine line;
    // Everything the board saw, so it also shows how far opening got and what closing did.
    std::vector<Kind> events;
};

// In each entry libusb_text is given the wording of libusb 0.1 first and that of libusb0 on
// Windows second, as the same refusal is reported differently there.
const RefusalCase refusal_cases[] = {
    {"configuration",
     [](sim::BoardConfig &, sim::Board *board) {
         if (board)
             board->refuse_configuration(EBUSY);
     },
     libusb_failure_line("usb_set_configuration", libusb_text("could not set config 1: Device or resource busy",
                                                              "libusb0 stand-in: Device or resource busy")),
     // libusb selects no alternate setting before an interface is claimed.
     {Kind::SetConfiguration, Kind::Reset}},
    {"secondInterface",
     [](sim::BoardConfig &config, sim::Board *board) {
         // Interface 0 is claimed before interface 1 is refused, so closing also selects the
         // alternate setting. The expected events therefore have SetInterface before Reset, unlike
         // the first case.
         config.interfaces = 2;
         if (board)
             board->refuse_claim(1, EBUSY);
     },
     claim_refused_line(1, libusb_text("could not claim interface 1: Device or resource busy",
                                       "libusb0 stand-in: Device or resource busy")),
     {Kind::SetConfiguration, Kind::ClaimInterface, Kind::ClaimInterface, Kind::SetInterface, Kind::Reset}},
    // libusb 0.1 on Linux hands back a handle even when the node cannot be
    // opened, so a refused open shows up as the configuration failing; on
    // Windows usb_open itself fails.
    {"open",
     [](sim::BoardConfig &, sim::Board *board) {
         if (board)
             board->refuse_open(true);
     },
     libusb_failure_line(
         libusb_text("usb_set_configuration", "usb_open"),
         libusb_text("could not set config 1: Bad file descriptor", "libusb0 stand-in: Permission denied")),
     {}},
    {"noConfiguration",
     [](sim::BoardConfig &config, sim::Board *) { config.has_configuration = false; },
     libusb_failure_line("usb_set_configuration", ""),
     {Kind::Reset}},
};

class DetectionRefused : public CabinetTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DetectionRefused, LogsClosesAndGoesOn)
{
    const RefusalCase &c = GetParam();
    sim::BoardConfig config;
    config.model = sim::Model::Dragon;
    c.refuse(config, nullptr);
    sim::Board &board = cabinet.plug(config);
    c.refuse(config, &board);

    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    const std::vector<LogLine> lines = logged();
    // The refused Dragon's line in place of its "no match", then the rest
    // of a detection that finds nothing.
    ASSERT_EQ(lines.size(), no_board_lines().size());
    if (std::string(c.name) == "noConfiguration")
        EXPECT_EQ(lines[0].text.rfind(c.line.text, 0), 0u) << lines[0]; // libusb's last error text follows
    else
        EXPECT_EQ(lines[0], c.line);
    const std::vector<LogLine> no_board = no_board_lines();
    EXPECT_EQ(std::vector<LogLine>(lines.begin() + 1, lines.end()),
              std::vector<LogLine>(no_board.begin() + 1, no_board.end()));
    EXPECT_EQ(kinds(board.events()), c.events);
    EXPECT_EQ(usb_handle.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Refusals, DetectionRefused, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The refusal ends only the attempt on the Dragon. The search goes on down the table, and init
// succeeds with the P2IO board.
TEST_F(Detection, RefusedDragonLeavesTheNextModelToBeFound)
{
    sim::Board &dragon = cabinet.plug(sim::Model::Dragon);
    dragon.refuse_claim(0, EBUSY);
    cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(
        logged_first(5),
        (std::vector<LogLine>{claim_refused_line(0, libusb_text("could not claim interface 0: Device or resource busy",
                                                                "libusb0 stand-in: Device or resource busy")),
                              no_chimera_line(), board_type_line(2), detected_p2io_line()}));
    // The type must be that of the board in use, with nothing left over from the refused one.
    EXPECT_EQ(board_type.load(), BoardType::P2IO);
}

// Derives from the plain Test because CabinetTest brings a cabinet of its own, while this case
// needs one without a bus.
class DetectionWithoutBus : public ::testing::Test {};

TEST_F(DetectionWithoutBus, BusScanFailureIsLoggedForEachModel)
{
#ifdef _WIN32
    GTEST_SKIP() << "libusb0.dll reports a machine without a bus as an empty bus list, not a failed scan";
#endif
    // A testbed with no USB device at all has no bus folder; libusb looks
    // through to the real one, so this holds only where the machine has none.
    if (std::filesystem::exists("/dev/bus/usb"))
        GTEST_SKIP() << "this machine has a USB bus of its own";
    sim::Cabinet empty(sim::Cabinet::Bus::None);
    capture_log();
    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    const std::vector<LogLine> lines = logged();
    // One failed scan for each model, then the two lines of no board.
    ASSERT_EQ(lines.size(), board_model_count + 2);
    for (std::size_t i = 0; i < board_model_count; ++i) {
        EXPECT_EQ(lines[i].sink, "warning");
        EXPECT_EQ(lines[i].text.rfind(libusb_failure_line("usb_find_busses", "").text, 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines[board_model_count], board_type_line(-1));
    EXPECT_EQ(lines[board_model_count + 1], no_board_found_line());
}

// No board is plugged in, and the result of init is ignored: the input library must be started and
// stopped all the same.
TEST_F(Detection, InitPassesItsValuesToTheInputLibrary)
{
    int a = 0, b = 0, c = 0;
    kiv_io_init(&a, &b, &c);
    kiv_io_fini();
    const std::vector<VelmoraCall> calls = velmora_calls();
    // Exactly three calls, so nothing is loaded or closed twice.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "input_init");
    // The three pointers must arrive unchanged and in the same order.
    EXPECT_EQ(calls[0].a, &a);
    EXPECT_EQ(calls[0].b, &b);
    EXPECT_EQ(calls[0].c, &c);
    EXPECT_EQ(calls[1].name, "mapper_config_load");
    EXPECT_EQ(calls[1].text, "kiv");
    EXPECT_EQ(calls[2].name, "input_fini");
}

TEST_F(Detection, FiniClosesTheBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Forgets the set-up requests, so that the events below come from kiv_io_fini alone.
    board.clear_events();
    kiv_io_fini();
    // The same two requests, in the same order, as when a board is closed after a refused claim.
    EXPECT_EQ(kinds(board.events()), (std::vector<Kind>{Kind::SetInterface, Kind::Reset}));
    EXPECT_EQ(board.events()[0].value, 0u);
    EXPECT_EQ(usb_handle.load(), nullptr);
    EXPECT_EQ(velmora_calls().back().name, "input_fini");
}

// A board another model can be plugged in place of, as in a replayed
// capture: the cabinet shows it anew, under another address.
class BoardInItsPlace : public sim::Board {
public:
    explicit BoardInItsPlace(sim::Model model) : Board(config_of(model)) {}
    void becomes(sim::Model model) { become(config_of(model)); }

private:
    static sim::BoardConfig config_of(sim::Model model)
    {
        sim::BoardConfig config;
        config.model = model;
        return config;
    }
};

struct PlaceCase {
    const char *name;
    sim::Model first, then;
    bool while_plugged; // swapped on the bus, and found by the next init; else pulled, swapped and put back
};

class OtherModelInItsPlace : public CabinetTest, public ::testing::WithParamInterface<PlaceCase> {};

// A detection, also a reconnection, takes whichever supported board it
// finds, not the model found before.
TEST_P(OtherModelInItsPlace, IsFoundAsThatModel)
{
    const PlaceCase &c = GetParam();
    auto owned = std::make_unique<BoardInItsPlace>(c.first);
    BoardInItsPlace &board = *owned;
    cabinet.plug(std::move(owned));
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    ASSERT_EQ(board_type.load(), c.first);
    clear_log();
    if (c.while_plugged) {
        board.becomes(c.then);
        EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    } else {
        cabinet.unplug(board);
        board.becomes(c.then);
        cabinet.replug(board);
        EXPECT_EQ(kiv_io_read_pad(), 0u);
    }
    EXPECT_EQ(board_type.load(), c.then);
    const std::vector<LogLine> lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), detected_line(c.then)), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), detected_line(c.first)), lines.end());
    board.set_inputs(0xFE, 0xFF, 0xFF);
    EXPECT_EQ(kiv_io_read_pad(), 0x10000u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, OtherModelInItsPlace,
    ::testing::Values(PlaceCase{"DragonPulledP2ioPluggedIn", sim::Model::Dragon, sim::Model::P2IO, false},
                      PlaceCase{"P2ioSwappedForAChimera", sim::Model::P2IO, sim::Model::Chimera, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Detection, SecondInitClosesTheBoardBeforeOpeningAgain)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Keeps the first init's requests out, so the sequence below starts with what the second init
    // does.
    board.clear_events();
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    const std::vector<Kind> seen = kinds(board.events());
    // The range below needs four events, so fewer must stop the test.
    ASSERT_GE(seen.size(), 4u);
    // The old handle is released before the board is configured again. Later events are not
    // compared, as init may go on talking to the board.
    EXPECT_EQ(std::vector<Kind>(seen.begin(), seen.begin() + 4),
              (std::vector<Kind>{Kind::SetInterface, Kind::Reset, Kind::SetConfiguration, Kind::ClaimInterface}));
}
} // namespace
