// The cabinet fixture that the tests of the library on a simulated board
// start from.
//
// CabinetTest: a simulated cabinet with no board plugged in, which the
// library has not looked at yet; the log captured; and the test in a
// directory of its own whose settings file names no serial port, so that
// EXTIO frames go nowhere unless the test names a port.
//
// BoardLinkTest: the same, with the board opened straight through
// open_board and no detection run, so that the board link is exercised on
// its own (no settings read, no start-up sequence). Its tests link the
// layers up to the board link only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "base/locks.h"
#include "base/log.h"
#include "board/packet.h"
#include "board/usb_link.h"
#include "cabinet.h"
#include "expected_log.h"
#include "kivio.h"
#include "log_capture.h"
#include "print_case.h"
#include "settings_dir.h"
#include "settings_file.h"

class CabinetTest : public ::testing::Test {
protected:
    using LogSetter = decltype(&kiv_io_set_loggers);

    // The sinks go in through the exports' setter, as a host hands them
    // over, unless a variant below the exports names its own.
    explicit CabinetTest(LogSetter set_loggers = kiv_io_set_loggers) : set_loggers_(set_loggers) { write_settings(); }
    void SetUp() override { capture_log(set_loggers_); }

    // The settings file each test starts with: EXTIO frames off any serial
    // port, and this HD variant (nullopt: no line for it).
    void write_settings(const std::optional<std::string> &hd_variant = "0") const
    {
        directory.write(sim::settings_text("VNONE", hd_variant));
    }
    // The same, naming this EXTIO port.
    void name_extio_port(const std::string &port) const { directory.write(sim::settings_text(port)); }

    // Plugs a board of this model and detects it through kiv_io_init; the
    // board's record and the log start afresh behind the detection.
    sim::Board &start(sim::Model model)
    {
        sim::Board &board = cabinet.plug(model);
        EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
        board.clear_events();
        clear_log();
        return board;
    }

    // Makes the next poll find the board silent, give it up and detect it
    // again, all in that one call.
    static void reconnect(sim::Board &board)
    {
        board.script_interrupt_reads({{}, {}, {}});
        ASSERT_EQ(kiv_io_read_pad(), 0u);
        ASSERT_NE(usb_handle.load(), nullptr);
    }

    SettingsDirectory directory;
    sim::Cabinet cabinet;

private:
    LogSetter set_loggers_;
};

class BoardLinkTest : public CabinetTest {
protected:
    BoardLinkTest() : CabinetTest(set_sinks) {}
    void SetUp() override
    {
        CabinetTest::SetUp();
        // kiv_io_init would create them; the tests here bypass it.
        create_locks();
    }

    // Plugs a board of this model, opens it as a detection would, and starts
    // the record and the log afresh.
    sim::Board &open(sim::Model model)
    {
        sim::Board &board = cabinet.plug(model);
        usb_init();
        const sim::UsbIds ids = board.ids();
        EXPECT_TRUE(open_board(ids.vendor, ids.product));
        board_type.store(model);
        board.clear_events();
        clear_log();
        return board;
    }

    // The first count bytes of response_buffer, and the last response whole.
    static sim::Bytes response_bytes(std::size_t count)
    {
        sim::Bytes bytes;
        for (std::size_t i = 0; i < count; ++i)
            bytes.push_back(response_buffer[i].load());
        return bytes;
    }
    static sim::Bytes last_response() { return response_bytes(static_cast<std::size_t>(response_length.load())); }

private:
    // Where kiv_io_set_loggers stores the sinks, without the exports.
    static void KIVIO_CALL set_sinks(kiv_io_log_sink verbose, kiv_io_log_sink info, kiv_io_log_sink warning,
                                     kiv_io_log_sink error) noexcept
    {
        log_verbose.store(verbose);
        log_info.store(info);
        log_warning.store(warning);
        log_error.store(error);
    }
};

// --- What the board took --------------------------------------------------------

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
    return {0xAA, 0x07, 0x00, lamp_command, 0xFF, 0x00, 0x00, 0x00, lamps};
}
inline sim::Bytes p2io_lamp_packet(std::uint8_t sent) { return {0xAA, 0x04, 0x00, lamp_command, 0x00, sent}; }
