// A board opened straight through open_board, without a detection run, so
// that the exchange is exercised on its own (and no start-up sequence runs).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/packet.h"
#include "board/usb_link.h"
#include "cabinet.h"
#include "base/board_model.h"
#include "base/locks.h"
#include "log_capture.h"

inline BoardType board_type_of(sim::Model model)
{
    switch (model) {
    case sim::Model::Dragon:
        return BoardType::Dragon;
    case sim::Model::Chimera:
        return BoardType::Chimera;
    case sim::Model::P2IO:
        return BoardType::P2IO;
    }
    return BoardType::NoBoard;
}

class BoardLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capture_log();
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
        board_type.store(board_type_of(model));
        board.clear_events();
        clear_log();
        return board;
    }

    sim::Cabinet cabinet;
};

inline LogLine bulk_line(const std::string &text) { return {"info", "zorvane:: bulk read", text}; }

// The first count bytes of response_buffer.
inline sim::Bytes response_bytes(std::size_t count)
{
    sim::Bytes bytes;
    for (std::size_t i = 0; i < count; ++i)
        bytes.push_back(response_buffer[i].load());
    return bytes;
}

inline sim::Bytes last_response() { return response_bytes(static_cast<std::size_t>(response_length.load())); }
