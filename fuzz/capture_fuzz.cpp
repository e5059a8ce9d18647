// Feeds the replay's capture reader whatever a capture file might hold (a
// cabinet's capture cut short, damaged, or made by another tool), reads it as
// a recording, and has a replaying board answer a library's worth of calls
// from it. Only a CaptureError may come out of the reader.
//
// Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    sim::Recording recording;
    try {
        recording = sim::read_recording(sim::parse_capture(bytes));
    } catch (const sim::CaptureError &) {
        return 0;
    }
    // A model where the capture names none, as a test would.
    sim::Replay replay(std::move(recording), sim::Model::P2IO);
    std::unique_ptr<sim::ReplayBoard> board = replay.make_board();
    (void)board->descriptors();
    for (int round = 0; round < 3; ++round) {
        (void)board->on_bus_scan();
        (void)board->on_set_configuration(1);
        (void)board->on_claim_interface(0);
        (void)board->on_out_transfer(0x02, {0xAA, 0x02, 0x01, 0x23});
        if (board->on_in_started(0x81) == 0)
            (void)board->take_in(0x81, 64);
        if (board->on_in_started(0x83) == 0)
            (void)board->take_in(0x83, 16);
        (void)board->on_set_interface(0, 0);
        (void)board->on_reset();
    }
    const std::uint8_t frame[4] = {0x80, 0x00, 0x40, 0x40};
    (void)replay.line().take(frame, sizeof frame);
    replay.finish();
    return 0;
}
