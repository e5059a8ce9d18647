// The records of a capture one at a time: a Recording handed out again comes
// in the order the decoder reads the file in, so a test's edited Recording
// replays as its file would.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "capture_file.h"
#include "record_stream.h"
#include "recording.h"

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

} // namespace
