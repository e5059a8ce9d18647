// A board that misbehaves, a settings file that is no file and a host that
// skips a step: none of them may hang or crash the game.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <sys/stat.h>
#ifdef _WIN32
#  include <direct.h>
#endif
#include <thread>

#include "board/packet.h"
#include "board/usb_link.h"
#include "base/settings.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"

namespace {
using namespace std::chrono_literals;
using Kind = sim::Event::Kind;

class HostFaults : public CabinetTest {};

// --- a board that floods the bulk endpoint ---------------------------------

struct FloodCase {
    const char *name;
    sim::Bytes read; // what every bulk read brings
    const char *first_give_up;
    const char *second_give_up; // null: the second attempt's hunt ends at the sync byte
};

class BulkFlood : public HostFaults, public ::testing::WithParamInterface<FloodCase> {};

// Reads that bring nothing the exchange can store are not empty reads, yet
// without a bound a board sending nothing else held lamp_lock and
// exchange_lock for good, and the pads with them.
TEST_P(BulkFlood, GivesUpAsOnAnEmptyBoardAndThePadsStillAnswer)
{
    const FloodCase &c = GetParam();
    sim::Board &board = start(sim::Model::P2IO);
    constexpr std::size_t flood = 3000;
    board.script_bulk_reads(std::vector<sim::Bytes>(flood, c.read));
    board.set_inputs(0xFE, 0xFF, 0xFF);

    kiv_io_set_lights_p3io(0x01);
    std::vector<LogLine> expected = {gave_up_line(c.first_give_up)};
    if (c.second_give_up != nullptr)
        expected.push_back(gave_up_line(c.second_give_up));
    EXPECT_EQ(logged(exchange_tag), expected);
    // Both halves of the exchange stopped long before the flood ran dry.
    EXPECT_LT(board.events(Kind::BulkIn).size(), flood / 4);
    EXPECT_EQ(kiv_io_read_pad(), 0x010000u);
}

INSTANTIATE_TEST_SUITE_P(Reads, BulkFlood,
                         ::testing::Values(FloodCase{"DoubledSyncBytes", sim::Bytes(64, 0xAA), "1/3", nullptr},
                                           FloodCase{"NoSyncByte", sim::Bytes(64, 0x11), "0/3", "0/0"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A count larger than the read buffer takes no byte from beyond it.
TEST_F(HostFaults, ABulkReadClaimingMoreThanItsBufferIsTakenAsTheBuffer)
{
    sim::Board &board = start(sim::Model::P2IO);
    sim::Bytes reply(200, 0x5A);
    const std::uint8_t head[] = {0xAA, 0x03, 0x01, 0x24, 0x00};
    std::copy(std::begin(head), std::end(head), reply.begin());
    board.over_report_bulk_reads(true);
    board.script_bulk_reads({reply});
    kiv_io_set_lights_p3io(0x01);
    // The whole first read is the response; nothing past its 64 bytes.
    EXPECT_EQ(response_length.load(), 64);
    EXPECT_EQ(board.events(Kind::BulkIn).size(), 1u);
    EXPECT_EQ(logged(exchange_tag), std::vector<LogLine>{});
}

// --- a settings file that is no regular file -------------------------------

struct NotAFileCase {
    const char *name;
    int (*make)(const char *path);
};

class SettingsNotAFile : public HostFaults, public ::testing::WithParamInterface<NotAFileCase> {};

// A directory opened and read as empty, so neither the file's values nor the
// defaults applied; a FIFO with no writer blocked detection for good.
TEST_P(SettingsNotAFile, CountsAsAFileThatCannotBeOpened)
{
    directory.remove();
    ASSERT_EQ(GetParam().make("zorvane.ini"), 0);
    cabinet.plug(sim::Model::P2IO);
    EXPECT_TRUE(finishes_in_time([] { return kiv_io_init(nullptr, nullptr, nullptr); },
                                 "detection, with the settings file no regular file"));
    EXPECT_STREQ(settings.setting_1, "VCOM2");
    EXPECT_STREQ(settings.setting_2, "3");
    EXPECT_STREQ(settings.extio_port, "VCOM1");
    EXPECT_STREQ(settings.hd_variant, "0");
}

#ifdef _WIN32
// Windows has no FIFOs in the file system.
INSTANTIATE_TEST_SUITE_P(Kinds, SettingsNotAFile,
                         ::testing::Values(NotAFileCase{"Directory", [](const char *path) { return _mkdir(path); }}),
                         [](const auto &info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Kinds, SettingsNotAFile,
                         ::testing::Values(NotAFileCase{"Directory",
                                                        [](const char *path) { return mkdir(path, 0700); }},
                                           NotAFileCase{"Fifo", [](const char *path) { return mkfifo(path, 0600); }}),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

// --- careless hosts ----------------------------------------------------------

// Each test is a process of its own: here the sinks were never set.
TEST(CarelessHost, NeverSettingTheSinksDropsTheMessages)
{
    sim::Cabinet cabinet;
    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    kiv_io_set_lights_p3io(0x01);
    kiv_io_fini();
}

TEST_F(HostFaults, NullSinksDropTheMessages)
{
    kiv_io_set_loggers(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(kiv_io_read_pad(), 0u);
    kiv_io_fini();
    EXPECT_EQ(logged(), std::vector<LogLine>{});
}

// A second init without fini must not create the locks again under a lamp
// thread in the middle of an exchange: its close of the board has to wait
// for the exchange, and it still detects the board again.
TEST_F(HostFaults, ASecondInitWaitsForAnExchangeUnderWayAndDetectsAgain)
{
    sim::Board &board = start(sim::Model::P2IO);
    board.set_bulk_mode(sim::BulkMode::Silent);
    std::thread lamps([] { kiv_io_set_lights_p3io(0x01); });
    EXPECT_TRUE(wait_until([&] { return !board.events(Kind::BulkOut).empty(); })) << "the lamp command never went out";

    auto init = std::async(std::launch::async, [] { return kiv_io_init(nullptr, nullptr, nullptr); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(board.events(Kind::Reset).empty()) << "the board was closed under the exchange";
    board.set_bulk_mode(sim::BulkMode::Answer); // the reply comes now
    lamps.join();
    EXPECT_TRUE(init.get());

    // The exchange read to its end, then the board closed and opened again.
    std::vector<Kind> order;
    for (const sim::Event &event : board.events()) {
        const bool counted =
            event.kind == Kind::BulkIn || event.kind == Kind::Reset || event.kind == Kind::SetConfiguration;
        if (counted && (order.empty() || order.back() != event.kind))
            order.push_back(event.kind);
    }
    order.resize(std::min<std::size_t>(order.size(), 3));
    EXPECT_EQ(order, (std::vector<Kind>{Kind::BulkIn, Kind::Reset, Kind::SetConfiguration}));
    board.set_inputs(0xFF, 0xFE, 0xFF);
    EXPECT_EQ(kiv_io_read_pad(), 0x000100u);
    kiv_io_fini();
}

// Fini while a poll waits inside its interrupt read: the close waits for the
// poll, which gets the frame the board then sends.
TEST_F(HostFaults, FiniWaitsForAPollInsideItsRead)
{
    sim::Board &board = start(sim::Model::P2IO);
    kiv_io_read_pad(); // the lamp refresh of the first answered poll is behind us
    board.set_input_form(sim::InputForm::Silent);
    board.set_inputs(0xFF, 0xFF, 0xEF);
    board.clear_events();
    auto poll = std::async(std::launch::async, [] { return kiv_io_read_pad(); });
    std::this_thread::sleep_for(100ms); // the poll is in its read now
    auto fini = std::async(std::launch::async, [] { kiv_io_fini(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(board.events(Kind::Reset).empty()) << "the board was closed under the poll";
    board.set_input_form(sim::InputForm::Long12);

    EXPECT_EQ(poll.get(), 0x000010u);
    fini.get();
    EXPECT_EQ(usb_handle.load(), nullptr);
    std::vector<Kind> order;
    for (const sim::Event &event : board.events()) {
        if (event.kind != Kind::BulkIn && event.kind != Kind::BulkOut)
            order.push_back(event.kind);
    }
    EXPECT_EQ(order, (std::vector<Kind>{Kind::InterruptIn, Kind::SetInterface, Kind::Reset}));
}
} // namespace
