#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cabinet.h"
#include "log_capture.h"

// A cabinet that the library has not looked at yet, with the log captured.
class CabinetTest : public ::testing::Test {
protected:
    void SetUp() override { capture_log(); }

    static std::vector<LogLine> lines_before(const std::vector<LogLine> &lines, std::size_t count)
    {
        return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size()))};
    }

    sim::Cabinet cabinet;
};

// libusb's own error text behind the library's "Libusb: <call>: ": Debian's
// libusb on Linux, the stand-in libusb0.dll on Windows.
inline std::string libusb_text([[maybe_unused]] const char *linux_text, [[maybe_unused]] const char *windows_text)
{
#ifdef _WIN32
    return windows_text;
#else
    return linux_text;
#endif
}

inline LogLine at_info(const std::string &text) { return {"info", "zorvane", text}; }
inline LogLine at_warning(const std::string &text) { return {"warning", "zorvane", text}; }
inline LogLine at_error(const std::string &text) { return {"error", "zorvane", text}; }

inline const std::vector<LogLine> &no_board_lines()
{
    static const std::vector<LogLine> lines = {
        at_warning("Libusb: no match for 1ccf, 8008."), at_warning("Libusb: no match for 0000, 5731."),
        at_warning("Libusb: no match for 0000, 7305."), at_info("Board type is -1"),
        at_error("No supported boards found!"),
    };
    return lines;
}
