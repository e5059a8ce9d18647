// The one-thread replay reads its capture as it goes: a board driven
// transfer by transfer (as libusb drives it) draws the records it needs and
// no more than a bound ahead of them; a stream of the capture that nothing
// ever reaches is reported while the replay goes on; the EXTIO line answers
// each write with what the reads after it got, up to the next write.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "record_stream.h"
#include "replay.h"

namespace {

// A stream that counts the records it has handed out.
class Counted : public sim::RecordStream {
public:
    Counted(std::unique_ptr<sim::RecordStream> inner, std::size_t &handed) : inner_(std::move(inner)), handed_(handed)
    {
    }
    std::optional<sim::RecordItem> next() override
    {
        std::optional<sim::RecordItem> item = inner_->next();
        if (item)
            ++handed_;
        return item;
    }
    const sim::RecordSummary &summary() const override { return inner_->summary(); }

private:
    std::unique_ptr<sim::RecordStream> inner_;
    std::size_t &handed_;
};

sim::Bytes command(std::size_t i) { return {0xAA, 0x03, static_cast<std::uint8_t>(i % 15), 0x24, 0x00}; }
sim::Bytes reply(std::size_t i)
{
    return {0xAA, 0x03, static_cast<std::uint8_t>(i % 15), 0x24, static_cast<std::uint8_t>(i)};
}

// A capture of the bus: `exchanges` bulk commands, each with its reply,
// after `interrupts` interrupt reads.
sim::Recording bus_capture(std::size_t exchanges, std::size_t interrupts = 0)
{
    sim::Recording recording;
    recording.source = sim::RecordSummary::Source::Usbpcap;
    std::size_t record = 0;
    auto add = [&](sim::UsbOp::Kind kind, std::uint8_t endpoint, sim::Bytes data) {
        sim::UsbOp op;
        op.kind = kind;
        op.record = ++record;
        op.time_us = static_cast<std::int64_t>(record) * 1000;
        op.endpoint = endpoint;
        op.result = {sim::UsbResult::Kind::Done, static_cast<int>(data.size()), 0};
        op.data = std::move(data);
        recording.usb.push_back(std::move(op));
    };
    for (std::size_t i = 0; i < interrupts; ++i)
        add(sim::UsbOp::Kind::InterruptIn, 0x83, {0x80, 0xFF, 0xFF, 0xFF});
    for (std::size_t i = 0; i < exchanges; ++i) {
        add(sim::UsbOp::Kind::BulkOut, 0x02, command(i));
        add(sim::UsbOp::Kind::BulkIn, 0x81, reply(i));
    }
    recording.records = record;
    return recording;
}

// Makes the exchanges as the library would; returns the first whose reply
// differs from the capture's, or nullopt.
std::optional<std::size_t> exchange(sim::ReplayBoard &board, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        if (board.on_out_transfer(0x02, command(i)) != static_cast<long>(command(i).size()) ||
            board.on_in_started(0x81) != 0 || board.take_in(0x81, 64) != reply(i))
            return i;
    }
    return std::nullopt;
}

// Past the records read before the start, each transfer draws the next
// records and no more than the bound ahead of them.
TEST(ReplayStream, ReadsTheCaptureAsTheBoardTakesIt)
{
    constexpr std::size_t exchanges = 3 * sim::Replay::ahead / 2;
    std::size_t handed = 0;
    sim::Replay replay(std::make_unique<Counted>(sim::stream_records(bus_capture(exchanges)), handed),
                       sim::Model::P2IO);
    EXPECT_EQ(handed, sim::Replay::ahead);
    std::unique_ptr<sim::ReplayBoard> board = replay.make_board();
    for (std::size_t done = 0; done < exchanges; done += exchanges / 8) {
        const std::size_t to = std::min(exchanges, done + exchanges / 8);
        ASSERT_EQ(exchange(*board, done, to), std::nullopt);
        EXPECT_LE(handed, std::max(2 * to, sim::Replay::ahead)) << "after " << to << " exchanges";
    }
    EXPECT_EQ(handed, 2 * exchanges);
    replay.finish();
    for (const sim::Divergence &d : replay.divergences())
        ADD_FAILURE() << d.describe();
}

// The capture's interrupt reads that the library never makes would hold
// every record after them: they are reported as never made once the other
// streams are far past them, before the replay's end, and only once.
TEST(ReplayStream, AStreamNeverReachedIsReportedAndLetGo)
{
    constexpr std::size_t exchanges = sim::Replay::ahead;
    std::size_t handed = 0;
    sim::Replay replay(std::make_unique<Counted>(sim::stream_records(bus_capture(exchanges, 2)), handed),
                       sim::Model::P2IO);
    std::unique_ptr<sim::ReplayBoard> board = replay.make_board();
    ASSERT_EQ(exchange(*board, 0, exchanges), std::nullopt);
    const std::vector<sim::Divergence> before_the_end = replay.divergences();
    ASSERT_EQ(before_the_end.size(), 1u);
    EXPECT_EQ(before_the_end.front().record, 1u) << before_the_end.front().describe();
    EXPECT_EQ(before_the_end.front().what, "interrupt IN, never made by the library");
    replay.finish();
    EXPECT_EQ(replay.divergences().size(), 1u) << replay.divergences().back().describe();
}

// The line's exchange is whole once the next write is read: each write is
// answered with all the reads after it, and a write that put nothing on the
// line takes its reads with it.
TEST(ReplayStream, TheLineAnswersAWriteWithTheReadsUpToTheNext)
{
    sim::Recording recording;
    std::size_t record = 0;
    auto serial = [&](sim::SerialOp::Kind kind, sim::RecordBytes data, int result) {
        sim::SerialOp op;
        op.kind = kind;
        op.record = ++record;
        op.data = std::move(data);
        op.result = result;
        recording.serial.push_back(std::move(op));
    };
    using K = sim::SerialOp::Kind;
    serial(K::Read, {0x01}, 1); // before any write: nobody's answer
    serial(K::Write, {0x80, 0x00, 0x40, 0x40}, 4);
    serial(K::Read, {0xA1}, 1);
    serial(K::Read, {}, 0);
    serial(K::Read, {0xA2, 0xA3}, 2);
    serial(K::Write, {0x80, 0x01}, 0); // nothing went
    serial(K::Read, {0xEE}, 1);
    serial(K::Write, {0x80, 0x08, 0x40, 0x48}, 2); // half of it went
    serial(K::Read, {0xB1}, 1);
    recording.vendor = 0x1CCF;
    recording.product = 0x8008;
    sim::Replay replay(std::move(recording));
    const std::uint8_t first[] = {0x80, 0x00, 0x40, 0x40};
    EXPECT_EQ(replay.line().take(first, sizeof first), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
    const std::uint8_t second[] = {0x80, 0x08};
    EXPECT_EQ(replay.line().take(second, sizeof second), (std::vector<std::uint8_t>{0xB1}));
    replay.finish();
    EXPECT_TRUE(replay.divergences().empty()) << replay.divergences().front().describe();
    const std::uint8_t third[] = {0x80};
    EXPECT_TRUE(replay.line().take(third, sizeof third).empty());
    ASSERT_EQ(replay.divergences().size(), 1u);
    EXPECT_EQ(replay.divergences().front().describe(), "past the end of the recording: serial write: recorded "
                                                       "[nothing], replayed [80]");
}

} // namespace
