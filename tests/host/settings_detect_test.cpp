// The settings file as detection reads it: at every detection, and not at all
// when no board is found.
#include <gtest/gtest.h>

#include <string>

#include "board/usb_link.h"
#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "base/settings.h"
#include "kivio.h"
#include "cabinet_test.h"

namespace {

using SettingsDetection = CabinetTest;

TEST_F(SettingsDetection, EveryDetectionReadsTheFileAgain)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    directory.write("io=VCOM4\nx=3\nextio=VTUNNEL\nhd=1\n");
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_STREQ(settings.extio_port, "VTUNNEL");
    EXPECT_STREQ(settings.hd_variant, "1");

    // Two lines: the other two keep what the last detection read.
    directory.write("io=V\nx=4\n");
    reconnect(board);
    EXPECT_STREQ(settings.setting_1, "V");
    EXPECT_STREQ(settings.setting_2, "4");
    EXPECT_STREQ(settings.extio_port, "VTUNNEL");
    EXPECT_STREQ(settings.hd_variant, "1");

    // No file: this model's defaults, whole.
    directory.remove();
    reconnect(board);
    EXPECT_STREQ(settings.setting_1, "VCOM2");
    EXPECT_STREQ(settings.setting_2, "3");
    EXPECT_STREQ(settings.extio_port, "VCOM1");
    EXPECT_STREQ(settings.hd_variant, "0");
}

TEST_F(SettingsDetection, NoBoardNoReading)
{
    directory.write("io=VCOM4\nx=3\nextio=VTUNNEL\nhd=1\n");
    ASSERT_FALSE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_STREQ(settings.setting_1, "");
    EXPECT_STREQ(settings.extio_port, "");
}

// A changed variant takes effect at the next HD decision after a reconnection.
TEST_F(SettingsDetection, HdVariantOfTheLatestDetectionPicksTheWriter)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    directory.write("io=V\nx=3\nextio=VNONE\nhd=0\n");
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    directory.write("io=V\nx=3\nextio=VNONE\nhd=1\n");
    reconnect(board);
    lamp_writer.store(detect_lamps);
    kiv_io_set_lights_p3io(0x04);
    EXPECT_EQ(lamp_writer.load(), &write_lamps_hd_override);
}

} // namespace
