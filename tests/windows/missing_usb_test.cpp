// kivio.dll on a machine without libusb-win32: it loads, and kiv_io_init
// says what is missing instead of the host failing to load the DLL. This
// program and its copy of kivio.dll sit in a folder without libusb0.dll.
#include <gtest/gtest.h>

#include "expected_log.h"
#include "kivio_dll.h"

namespace {

TEST(MissingLibusb, DllLoadsAndInitNamesTheMissingLibrary)
{
    ASSERT_EQ(GetModuleHandleA("libusb0.dll"), nullptr);
    KivioDll dll;
    ASSERT_TRUE(dll.loaded()) << "kivio.dll must load without libusb0.dll";
    capture_log(dll.set_loggers);

    EXPECT_FALSE(dll.init(nullptr, nullptr, nullptr));
    // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(logged(), std::vector<LogLine>{libusb_not_loaded_line()});

    // Polls go on failing plainly, each naming the missing library.
    clear_log();
    EXPECT_EQ(dll.read_pad(), 0u);
    const std::vector<LogLine> lines = logged();
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], bus_scan_without_libusb_line());
    EXPECT_EQ(lines[4], no_board_found_line());
    dll.set_lights_p3io(0xFFFFFFFF);
    dll.set_lights_extio(0xFFFFFFFF);
    dll.fini();
}

} // namespace
