// The EXTIO serial transport in a capture: the port's set-up with its line,
// each frame written and each reply read, and a failure with its text, on a
// pty that a simulated lamp board holds. POSIX only, as the board is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_records.h"
#include "extio_board.h"
#include "kivio.h"
#include "cabinet_test.h"

namespace {
using namespace capture_file;

constexpr std::uint8_t ack = sim::ExtioBoardModel::ack;

enum Op : std::uint8_t { change_port = 1, set_baud, set_timeouts, open, close, write, read, failure };

class ExtioCapture : public CabinetTest {};

TEST_F(ExtioCapture, SerialOperationsAreRecordedWithThePortTheLineAndTheBytes)
{
    const std::string path = (std::filesystem::current_path() / "serial.pcapng").string();
    sim::ExtioBoard lamp_board;
    // Replies are put on the line ahead: each read finds its byte at once.
    lamp_board.set_silent(true);
    name_extio_port(lamp_board.path());
    cabinet.plug(sim::Model::P2IO);
    {
        Variable variable(path);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    const std::vector<std::pair<std::uint32_t, Bytes>> words = {
        {0x4000, {0x80, 0x00, 0x40, 0x40}},
        {0x78780000, {0xF8, 0x78, 0x00, 0x70}},
    };
    for (const auto &[word, frame] : words) {
        lamp_board.put_on_line({ack});
        kiv_io_set_lights_extio(word);
    }
    ASSERT_TRUE(lamp_board.wait_for_frames(words.size()));
    lamp_board.hang_up();
    kiv_io_set_lights_extio(0x80000);
    const std::vector<LogLine> lines = logged();
    kiv_io_fini();

    const pcapng::File file = pcapng::read(path);
    const std::vector<SerialOp> ops = all<SerialOp>(file, serial_records, as_serial_op);
    std::vector<std::uint8_t> kinds;
    for (const SerialOp &op : ops) {
        kinds.push_back(op.kind);
        EXPECT_EQ(op.port, lamp_board.path());
        EXPECT_EQ(op.baud, 38400u);
        EXPECT_EQ(op.data_bits, 8);
        EXPECT_EQ(op.parity, 0);
        EXPECT_EQ(op.stop_bits, 1);
        EXPECT_EQ(op.flow, 3);
        const std::uint32_t timeouts[5] = {0xFFFFFFFFu, 100, 0, 100, 0};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(op.timeouts[i], timeouts[i]);
    }
    ASSERT_EQ(kinds, (std::vector<std::uint8_t>{change_port, set_baud, set_timeouts, open, write, read, write, read,
                                                failure, close}));
    EXPECT_EQ(ops[3].result, 1) << "the port is open after the open";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const SerialOp &written = ops[4 + 2 * i];
        const SerialOp &reply = ops[5 + 2 * i];
        EXPECT_EQ(written.size, 4u);
        EXPECT_EQ(written.result, 4);
        EXPECT_EQ(written.data, words[i].second);
        EXPECT_EQ(reply.size, 1u);
        EXPECT_EQ(reply.result, 1);
        EXPECT_EQ(reply.data, Bytes{ack});
    }

    // The failure names the operation that threw and carries the text the
    // warning gives.
    const SerialOp &failed = ops[8];
    EXPECT_EQ(failed.failed, write);
    EXPECT_EQ(failed.size, 4u);
    const std::string text(failed.data.begin(), failed.data.end());
    const LogLine warning = {"warning", "zorvane", "EXTIO frame dropped on port " + lamp_board.path() + ": " + text};
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << text;
}

} // namespace
