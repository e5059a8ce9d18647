// The records of a capture one at a time: a Recording handed out again comes
// in the order the decoder reads the file in, so a test's edited Recording
// replays as its file would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>
#include <filesystem>
#include <memory>
#include <string>

#include "capture_file.h"
#include "record_stream.h"
#include "recording.h"

#ifndef _WIN32
#  include <unistd.h>

#  include "heap_count.h"
#endif

namespace {

class CommittedStream : public ::testing::TestWithParam<const char *> {};

TEST_P(CommittedStream, AHeldRecordingComesInTheOrderOfItsFile)
{
    const auto path = std::filesystem::path(KIVIO_CAPTURES) / (std::string(GetParam()) + ".pcapng");
    const auto file = std::make_shared<const sim::CaptureFile>(sim::read_capture(path.string()));
    const auto decoded = sim::stream_records(file);
    const auto held = sim::stream_records(sim::read_recording(*file));
    std::size_t items = 0, returns = 0;
    for (;; ++items) {
        const std::optional<sim::RecordItem> read = decoded->next(), again = held->next();
        ASSERT_EQ(read.has_value(), again.has_value()) << "after " << items << " items";
        if (!read)
            break;
        ASSERT_TRUE(*read == *again) << "item " << items << ", record " << sim::record_of(*read) << " and "
                                     << sim::record_of(*again);
        returns += std::holds_alternative<sim::HostReturn>(*read) ? 1 : 0;
    }
    EXPECT_GT(items, 100u);
    EXPECT_GT(returns, 10u);
    EXPECT_EQ(decoded->summary().records, file->packets.size());
    EXPECT_EQ(decoded->summary().vendor, held->summary().vendor);
}

INSTANTIATE_TEST_SUITE_P(Models, CommittedStream, ::testing::Values("dragon", "chimera", "p2io"),
                         [](const auto &info) { return std::string(info.param); });

#ifndef _WIN32
// A capture of 20,000 polls (about 9 MB) decoded as it is read: the stream
// holds the block being read and what a later record decides (a call until
// its return, a scan until the next walk of the device list), not the
// records it has handed out.
TEST(RecordStream, HoldsWhatIsUndecidedNotTheCapture)
{
    constexpr unsigned long polls = 20'000;
    const auto committed = std::filesystem::path(KIVIO_CAPTURES) / "p2io.pcapng";
    const auto path = std::filesystem::temp_directory_path() / ("kivio-long-" + std::to_string(::getpid()) + ".pcapng");
    const std::string command = std::string(KIVIO_LONG_CAPTURE) + " " + committed.string() + " " + path.string() +
                                " " + std::to_string(polls) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::size_t pads = 0, returns = 0, usb = 0;
    {
        const auto held = sim::read_recording(sim::read_capture(committed.string()));
        for (const sim::HostCall &call : held.calls)
            pads += call.kind == sim::HostCall::Kind::ReadPad ? 1 : 0;
    }
    const std::size_t before = heap_count::held();
    heap_count::start_peak();
    {
        const auto stream = sim::stream_records(std::make_unique<sim::CaptureReader>(sim::file_source(path.string())));
        std::size_t polled = 0;
        while (const std::optional<sim::RecordItem> item = stream->next()) {
            if (const auto *call = std::get_if<sim::HostCall>(&*item))
                polled += call->kind == sim::HostCall::Kind::ReadPad ? 1 : 0;
            returns += std::holds_alternative<sim::HostReturn>(*item) ? 1 : 0;
            usb += std::holds_alternative<sim::UsbOp>(*item) ? 1 : 0;
        }
        EXPECT_EQ(polled, pads + polls);
        EXPECT_FALSE(stream->summary().damage);
        EXPECT_GT(stream->summary().records, 5 * polls);
    }
    std::filesystem::remove(path);
    EXPECT_GT(returns, polls);
    EXPECT_GT(usb, polls);
    // The reader's block and read ahead, a few undecided records: far less
    // than the 9 MB read, or the 20,000 records of each kind.
    EXPECT_LT(heap_count::peak() - before, std::size_t{1024 * 1024});
}
#endif

} // namespace
