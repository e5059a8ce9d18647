#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

#include "cabinet.h"
#include "log_capture.h"
#include "settings_dir.h"

// A simulated cabinet the library has not looked at yet, the log captured,
// and a directory of the test's own for the settings file.
class LampCabinet : public ::testing::Test {
protected:
    void SetUp() override { capture_log(); }

    // Settings that keep EXTIO frames off any serial port.
    void write_settings(const char *hd_line = "hd=0\n") const
    {
        directory.write(std::string("io=VCOM4\nx=3\nextio=VNONE\n") + hd_line);
    }

    SettingsDirectory directory;
    sim::Cabinet cabinet;
};

constexpr std::uint8_t lamp_command = 0x24;

// The lamp commands among the board's packets, with the sequence byte
// blanked (the exchange numbers them).
inline std::vector<sim::Bytes> lamp_packets(const sim::Board &board)
{
    std::vector<sim::Bytes> selected;
    for (sim::Bytes packet : board.packets()) {
        if (packet.size() > 3 && packet[3] == lamp_command) {
            packet[2] = 0x00;
            selected.push_back(packet);
        }
    }
    return selected;
}

inline sim::Bytes dragon_lamp_packet(std::uint8_t lamps)
{
    return {0xAA, 0x07, 0x00, 0x24, 0xFF, 0x00, 0x00, 0x00, lamps};
}
inline sim::Bytes p2io_lamp_packet(std::uint8_t sent) { return {0xAA, 0x04, 0x00, 0x24, 0x00, sent}; }

inline LogLine disconnected_warning(const char *tag)
{
    return {"warning", tag, "Python23IO io driver is in disconnected state! Not doing anything in write lights!"};
}

// An extio_sender that keeps every frame it is handed.
using Frame = std::array<std::uint8_t, 4>;

inline std::mutex &sent_frames_mutex()
{
    static std::mutex mutex;
    return mutex;
}

inline std::vector<Frame> &sent_frames_store()
{
    static std::vector<Frame> frames;
    return frames;
}

inline void record_frame(const std::uint8_t *frame)
{
    std::lock_guard lock(sent_frames_mutex());
    sent_frames_store().push_back({frame[0], frame[1], frame[2], frame[3]});
}

inline std::vector<Frame> sent_frames()
{
    std::lock_guard lock(sent_frames_mutex());
    return sent_frames_store();
}

namespace {
// Test cases print as their name.
template <typename Case>
requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
} // namespace
