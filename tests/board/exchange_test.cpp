// send_command and read_response against the simulated board, beneath the
// real libusb: what crosses the bulk endpoints, what is logged, what is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "board/input_poll.h"
#include "cabinet_test.h"

namespace {
using Bytes = sim::Bytes;
using Kind = sim::Event::Kind;

Bytes wire_of(const sim::Event &event) { return event.bytes; }

class Exchange : public BoardLinkTest {};

TEST_F(Exchange, EscapesOnTheWireAndKeepsTheReply)
{
    sim::Board &board = open(sim::Model::Dragon);
    std::uint8_t packet[] = {0xAA, 0x04, 0x00, 0x24, 0xAA, 0xFF};
    ASSERT_TRUE(send_command(packet, false, false));

    const auto writes = board.events(Kind::BulkOut);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(wire_of(writes[0]), (Bytes{0xAA, 0x04, 0x01, 0x24, 0xFF, 0x55, 0xFF, 0x00}));
    EXPECT_EQ(board.packets(), (std::vector<Bytes>{{0xAA, 0x04, 0x01, 0x24, 0xAA, 0xFF}}));
    EXPECT_EQ(packet[2], 0x01) << "the caller's packet carries the number it went out with";
    EXPECT_EQ(last_response(), (Bytes{0xAA, 0x03, 0x01, 0x24, 0x00}));
    EXPECT_TRUE(logged(exchange_tag).empty());
}

// Callers under different outer locks (lamp writers, the EXTIO
// pass-through) send at once: the board sees the numbers in the order they
// run, whatever the threads' timing. Numbered before the lock was taken, two
// packets could cross on the way to it and reach the wire out of order.
TEST_F(Exchange, PacketsFromThreadsSendingAtOnceReachTheWireInTheOrderOfTheirNumbers)
{
    sim::Board &board = open(sim::Model::Dragon);
    constexpr int senders = 4;
    constexpr int sends = 60;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < senders) {
            }
            for (int i = 0; i < sends; ++i) {
                std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
                send_command(packet, false, false);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    const std::vector<Bytes> packets = board.packets();
    ASSERT_EQ(packets.size(), std::size_t{senders * sends});
    for (std::size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(packets[i][2], (i + 1) % 16) << "packet " << i;
}

struct NumberingCase {
    const char *name;
    sim::Model model;
    std::optional<std::uint8_t> kept; // the first packet's own number, sent as it stands
    int sends;
    std::vector<std::uint8_t> numbers;
};

const NumberingCase numbering_cases[] = {
    {"dragonWrapsAfter15",
     sim::Model::Dragon,
     std::nullopt,
     17,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}},
    {"chimeraWrapsAfter15",
     sim::Model::Chimera,
     std::nullopt,
     17,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}},
    {"p2ioWrapsAfter14", sim::Model::P2IO, std::nullopt, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 1}},
    {"dragonKeeps15", sim::Model::Dragon, 15, 3, {15, 0, 1}},
    {"p2ioKeeps14", sim::Model::P2IO, 14, 3, {14, 0, 1}},
    {"p2ioKeeps13", sim::Model::P2IO, 13, 3, {13, 14, 0}},
    {"dragonKeepsANumberThatIsEscaped", sim::Model::Dragon, 0xAA, 3, {0xAA, 11, 12}},
};

class ExchangeNumbering : public BoardLinkTest, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(ExchangeNumbering, StampsEachPacket)
{
    const NumberingCase &c = GetParam();
    sim::Board &board = open(c.model);
    for (int i = 0; i < c.sends; ++i) {
        const bool keep = i == 0 && c.kept;
        std::uint8_t packet[] = {0xAA, 0x03, keep ? *c.kept : std::uint8_t{0x77}, 0x24, 0x00};
        ASSERT_TRUE(send_command(packet, keep, false));
        EXPECT_EQ(packet[2], c.numbers[static_cast<std::size_t>(i)]) << "send " << i;
    }
    std::vector<std::uint8_t> numbers;
    for (const Bytes &packet : board.packets())
        numbers.push_back(packet[2]);
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(sequence_counter, c.numbers.back());
}

INSTANTIATE_TEST_SUITE_P(ExchangeModels, ExchangeNumbering, ::testing::ValuesIn(numbering_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct ReplyCase {
    const char *name;
    std::vector<Bytes> reads;
    Bytes response;
    std::vector<LogLine> lines; // of the exchange
};

const ReplyCase reply_cases[] = {
    {"garbageBeforeSync", {{0x12, 0x34, 0xAA, 0x02, 0x05, 0x24}}, {0xAA, 0x02, 0x05, 0x24}, {}},
    {"doubledSync", {{0xAA, 0xAA, 0x02, 0x05, 0x24}}, {0xAA, 0x02, 0x05, 0x24}, {}},
    {"syncAloneThenTheRest", {{0xAA}, {0x02, 0x05, 0x24}}, {0xAA, 0x02, 0x05, 0x24}, {}},
    {"readsWithoutSyncAreNotEmpty", {{0x12, 0x34}, {0x56}, {0xAA, 0x02, 0x05, 0x24}}, {0xAA, 0x02, 0x05, 0x24}, {}},
    {"escapeSplitAcrossReads", {{0xAA, 0x03, 0x05, 0x24, 0xFF}, {0x55}}, {0xAA, 0x03, 0x05, 0x24, 0xAA}, {}},
    {"threeEscapesInOneRead",
     {{0xAA, 0x05, 0x05, 0x24, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}},
     {0xAA, 0x05, 0x05, 0x24, 0xFF, 0xFF, 0xFF},
     {}},
    {"syncAndMarkerEscaped",
     {{0xAA, 0x04, 0x05, 0x24, 0xFF, 0x55, 0xFF, 0x00}},
     {0xAA, 0x04, 0x05, 0x24, 0xAA, 0xFF},
     {}},
    {"bytesBehindTheResponseAreKept", {{0xAA, 0x02, 0x05, 0x24, 0x99, 0x98}}, {0xAA, 0x02, 0x05, 0x24, 0x99, 0x98}, {}},
    {"emptyIncompleteEmpty",
     {{}, {0xAA, 0x03, 0x05}, {}},
     {0xAA, 0x03, 0x05},
     {gave_up_line("3/3"), asking_again_line(), gave_up_line("0/0"), second_attempt_line("3/5")}},
    {"secondAttemptCompletesTheResponse",
     {{0xAA, 0x03}, {}, {}, {0x05, 0x24, 0x00}},
     {0xAA, 0x03, 0x05, 0x24, 0x00},
     {gave_up_line("2/3"), asking_again_line(), second_attempt_line("5/5")}},
    {"silentBoard", {}, {}, silent_exchange_lines()},
};

class ExchangeReplies : public BoardLinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ExchangeReplies, AreReassembled)
{
    const ReplyCase &c = GetParam();
    sim::Board &board = open(sim::Model::P2IO);
    board.set_bulk_mode(sim::BulkMode::Empty);
    board.script_bulk_reads(c.reads);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    EXPECT_TRUE(send_command(packet, false, true));

    EXPECT_EQ(response_length.load(), static_cast<std::int32_t>(c.response.size()));
    EXPECT_EQ(last_response(), c.response);
    EXPECT_EQ(logged(exchange_tag), c.lines);
    EXPECT_EQ(board.events(Kind::BulkOut).size(), 1u) << "the command is never sent again";
}

INSTANTIATE_TEST_SUITE_P(ExchangeReads, ExchangeReplies, ::testing::ValuesIn(reply_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Exchange, AQuietSecondAttemptLogsOnlyTheGiveUps)
{
    sim::Board &board = open(sim::Model::Dragon);
    board.set_bulk_mode(sim::BulkMode::Empty);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    EXPECT_TRUE(send_command(packet, false, false));
    EXPECT_EQ(logged(exchange_tag), (std::vector<LogLine>{gave_up_line("0/3"), gave_up_line("0/0")}));
    EXPECT_EQ(response_length.load(), 0);
    EXPECT_EQ(board.events(Kind::BulkIn).size(), 4u);
}

TEST_F(Exchange, ATruncatedWriteIsLoggedAndTheReplyStillRead)
{
    sim::Board &board = open(sim::Model::Dragon);
    board.limit_bulk_writes(3);
    std::uint8_t packet[] = {0xAA, 0x04, 0x00, 0x24, 0xAA, 0xFF};
    EXPECT_TRUE(send_command(packet, false, false));
    EXPECT_EQ(logged(exchange_tag), std::vector<LogLine>{truncated_write_line("3/8")});
    // The board answers the three bytes it took: sync, length and the number.
    EXPECT_EQ(last_response(), (Bytes{0xAA, 0x03, 0x01, 0x00, 0x00}));
}

TEST_F(Exchange, WithoutABoardNothingHappens)
{
    const std::uint8_t before = sequence_counter;
    response_length.store(-7);
    std::uint8_t packet[] = {0xAA, 0x03, 0x09, 0x24, 0x00};
    EXPECT_FALSE(send_command(packet, false, true));
    EXPECT_EQ(sequence_counter, before);
    EXPECT_EQ(packet[2], 0x09);
    EXPECT_EQ(response_length.load(), -7);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Exchange, RefusesWhatItCannotSendAndChangesNothing)
{
    sim::Board &board = open(sim::Model::Dragon);
    // 257 bytes with the length escaped is 258 on the wire: two more escaped
    // bytes fill the 260-byte transmit buffer exactly, a third does not fit.
    std::vector<std::uint8_t> longest(257, 0x00);
    longest[0] = 0xAA;
    longest[1] = 0xFF;
    longest[3] = 0x24;
    longest[10] = 0xAA;
    longest[11] = 0xFF;
    ASSERT_TRUE(send_command(longest.data(), false, false));
    ASSERT_EQ(board.events(Kind::BulkOut).size(), 1u);
    EXPECT_EQ(board.events(Kind::BulkOut)[0].bytes.size(), transmit_buffer_size);
    EXPECT_EQ(board.packets()[0], (Bytes(longest.begin(), longest.end())));

    const std::uint8_t counter = sequence_counter;
    longest[12] = 0xFF;
    longest[2] = 0x77;
    EXPECT_FALSE(send_command(longest.data(), false, false));
    std::uint8_t no_length[] = {0xAA, 0x00, 0x77};
    EXPECT_FALSE(send_command(no_length, false, false));
    EXPECT_EQ(board.events(Kind::BulkOut).size(), 1u);
    EXPECT_EQ(sequence_counter, counter);
    EXPECT_EQ(longest[2], 0x77);
    EXPECT_EQ(no_length[2], 0x77);
}

struct OverlongCase {
    const char *name;
    std::vector<Bytes> reads;
    Bytes kept; // what the receive area holds of it, unescaped
};

Bytes repeated(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

Bytes led_by(Bytes lead, const Bytes &rest)
{
    lead.insert(lead.end(), rest.begin(), rest.end());
    return lead;
}

const OverlongCase overlong_cases[] = {
    {"announcedTooLong",
     {led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22), repeated(64, 0x33)},
     led_by(led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22))},
    {"keepsSendingPastItsLength",
     {led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22), repeated(64, 0x33), repeated(64, 0x44),
      repeated(64, 0x55), repeated(64, 0x66)},
     led_by(led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22))},
    // Each FF FF is a marker and its byte: the data byte 0x00. The area's
    // 126 body places hold 63 such pairs.
    {"escapesAllTheWay",
     {led_by({0xAA, 0x7E}, repeated(62, 0xFF)), repeated(64, 0xFF), repeated(64, 0xFF), repeated(64, 0xFF),
      repeated(64, 0xFF)},
     led_by({0xAA, 0x7E}, repeated(63, 0x00))},
};

class ExchangeOverlong : public BoardLinkTest, public ::testing::WithParamInterface<OverlongCase> {};

TEST_P(ExchangeOverlong, IsContainedAndTheNextExchangeWorks)
{
    const OverlongCase &c = GetParam();
    sim::Board &board = open(sim::Model::Dragon);
    board.script_bulk_reads(c.reads);
    board.set_bulk_mode(sim::BulkMode::Empty);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    EXPECT_TRUE(send_command(packet, false, true));

    // What was kept is the start of the reply as the board meant it, counted
    // honestly; the reply came whole, so nobody asked again.
    EXPECT_EQ(response_length.load(), static_cast<std::int32_t>(c.kept.size()));
    EXPECT_EQ(last_response(), c.kept);
    EXPECT_TRUE(logged(exchange_tag).empty());

    board.set_bulk_mode(sim::BulkMode::Answer);
    clear_log();
    std::uint8_t next[] = {0xAA, 0x03, 0x00, 0x31, 0x00};
    EXPECT_TRUE(send_command(next, false, true));
    EXPECT_EQ(last_response(), (Bytes{0xAA, 0x03, next[2], 0x31, 0x00}));
    EXPECT_TRUE(logged(exchange_tag).empty());
}

INSTANTIATE_TEST_SUITE_P(ExchangeOverlongReplies, ExchangeOverlong, ::testing::ValuesIn(overlong_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A whole reply too long for the receive area keeps its first 128 bytes; it
// did arrive whole, so nobody asks again (two more reads, two seconds of
// time-outs on a real board).
TEST_F(Exchange, AnOverlongReplyKeepsTheFirst128BytesAndIsNotAskedAgain)
{
    sim::Board &board = open(sim::Model::Dragon);
    board.script_bulk_reads({led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22), repeated(64, 0x33)});
    board.set_bulk_mode(sim::BulkMode::Empty);
    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    EXPECT_TRUE(send_command(packet, false, true));
    EXPECT_EQ(response_length.load(), 128);
    EXPECT_EQ(last_response(), led_by(led_by({0xAA, 0x7F}, repeated(62, 0x11)), repeated(64, 0x22)));
    EXPECT_EQ(logged(exchange_tag), std::vector<LogLine>{});
    EXPECT_EQ(board.events(Kind::BulkIn).size(), 3u);
}

// The poll closes the board on its own thread while lamp commands go out on
// another: the close must wait for an exchange under way, and an exchange
// that starts after it must find no board.
TEST_F(Exchange, APollThatGivesUpClosesBetweenExchanges)
{
    sim::Board &board = open(sim::Model::P2IO);
    board.set_input_form(sim::InputForm::Empty);
    const sim::UsbIds ids = board.ids();
    constexpr int closes = 20;

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread lamps([&] {
        while (!stop.load()) {
            {
                SectionGuard lamp(lamp_lock);
                std::uint8_t packet[] = {0xAA, 0x04, 0x00, 0x24, 0x00, 0x00};
                sent += send_command(packet, false, false) ? 1 : 0;
            }
            // A host's lamp words come with gaps. Back to back, this thread
            // took exchange_lock again the moment it left it, and the close
            // waiting for it could starve for good: the lock is not fair.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread poll([&] {
        // The closes race exchanges only once the lamp thread is at work.
        while (sent.load() == 0)
            std::this_thread::yield();
        for (int i = 0; i < closes; ++i) {
            SectionGuard pad(pad_lock);
            poll_inputs(false);
            EXPECT_EQ(usb_handle.load(), nullptr);
            EXPECT_TRUE(open_board(ids.vendor, ids.product));
        }
    });
    poll.join();
    stop.store(true);
    lamps.join();

    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(board.events(Kind::Reset).size(), static_cast<std::size_t>(closes));
    // Every write is followed by the read of its reply before the board is
    // closed, and nothing crosses the bulk endpoints inside a close.
    std::optional<Kind> open_exchange;
    bool closing = false;
    for (const sim::Event &event : board.events()) {
        switch (event.kind) {
        case Kind::BulkOut:
            EXPECT_FALSE(closing);
            EXPECT_FALSE(open_exchange) << "a write before the last one was answered";
            open_exchange = Kind::BulkOut;
            break;
        case Kind::BulkIn:
            EXPECT_FALSE(closing);
            EXPECT_TRUE(open_exchange) << "a read outside an exchange";
            open_exchange.reset();
            break;
        case Kind::SetInterface:
            EXPECT_FALSE(open_exchange) << "closed under an exchange";
            closing = true;
            break;
        case Kind::Reset:
            closing = false;
            break;
        default:
            break;
        }
    }

    std::uint8_t packet[] = {0xAA, 0x03, 0x00, 0x24, 0x00};
    EXPECT_TRUE(send_command(packet, false, false));
    EXPECT_EQ(last_response(), (Bytes{0xAA, 0x03, packet[2], 0x24, 0x00}));
}
} // namespace
