// Every log line the suites expect of the library, in one place: its sink,
// its module tag and its text, built the way the library fills in its
// formats. A test names the lines it expects; a changed text is changed here
// once.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "log_capture.h"

// --- Module tags --------------------------------------------------------------

inline constexpr const char *main_tag = "zorvane";
inline constexpr const char *exchange_tag = "zorvane:: bulk read";
inline constexpr const char *flush_tag = "zorvane flush bulk";
inline constexpr const char *p3io_lights_tag = "zorvane write lights p3io";
inline constexpr const char *p2io_lights_tag = "zorvane write lights p2io";

inline LogLine at_info(const std::string &text) { return {"info", main_tag, text}; }
inline LogLine at_warning(const std::string &text) { return {"warning", main_tag, text}; }
inline LogLine at_error(const std::string &text) { return {"error", main_tag, text}; }

// --- Detection ----------------------------------------------------------------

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

// A libusb call that failed, with libusb's own text behind it; a refused
// claim is logged at info (detection goes on to the next model).
inline LogLine libusb_failure_line(const std::string &call, const std::string &text)
{
    return at_warning("Libusb: " + call + ": " + text);
}
inline LogLine claim_refused_line(int interface, const std::string &text)
{
    return at_info("Libusb: usb_claim_interface(" + std::to_string(interface) + "): " + text);
}

// The models, their ids and their messages are the library's table's
// (base/board_model.h); the lines below are built from its rows.

// A model looked for and not found, by its ids as the warning shows them.
inline LogLine no_match_line(BoardType model)
{
    const BoardProfile &row = *profile_of(model);
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x, %04x", row.vendor_id, row.product_id);
    return at_warning(std::string("Libusb: no match for ") + ids + ".");
}
inline LogLine no_dragon_line() { return no_match_line(BoardType::Dragon); }
inline LogLine no_chimera_line() { return no_match_line(BoardType::Chimera); }
inline LogLine no_p2io_line() { return no_match_line(BoardType::P2IO); }

// The board type detection settled on (-1: none) and the model it found.
inline LogLine board_type_line(int type) { return at_info("Board type is " + std::to_string(type)); }
inline LogLine detected_line(BoardType model) { return at_info(profile_of(model)->detected_message); }
inline LogLine detected_dragon_line() { return detected_line(BoardType::Dragon); }
inline LogLine detected_chimera_line() { return detected_line(BoardType::Chimera); }
inline LogLine detected_p2io_line() { return detected_line(BoardType::P2IO); }
inline LogLine no_board_found_line() { return at_error("No supported boards found!"); }

// A detection that finds no board: every model missed, in table order.
inline std::vector<LogLine> no_board_lines()
{
    std::vector<LogLine> lines;
    for (const BoardProfile &row : board_ids)
        lines.push_back(no_match_line(row.type));
    lines.push_back(board_type_line(-1));
    lines.push_back(no_board_found_line());
    return lines;
}

// kivio.dll where no libusb0.dll can be loaded: at init, and at each bus scan after.
inline LogLine libusb_not_loaded_line()
{
    return at_error("Libusb: libusb0.dll could not be loaded (error 126); no board can be reached");
}
inline LogLine bus_scan_without_libusb_line()
{
    return at_warning("Libusb: usb_find_busses: libusb0.dll is not loaded");
}

// Where the process has no input library and the search finds none.
inline LogLine no_input_library_line(const char *file)
{
    return at_info(std::string("Input library ") + file +
                   " not found: input_init, mapper_config_load and input_fini skipped");
}

// --- The exchange -------------------------------------------------------------

inline LogLine exchange_line(const std::string &text) { return {"info", exchange_tag, text}; }
// A read that ran dry: the bytes stored and the bytes wanted, as "3/5".
inline LogLine gave_up_line(const std::string &counts)
{
    return exchange_line("Python23IO must have given up sending data we need (" + counts + " bytes)");
}
inline LogLine asking_again_line() { return exchange_line("Something is fishy, asking again..."); }
inline LogLine second_attempt_line(const std::string &counts)
{
    return exchange_line("2nd attempt full response is " + counts + " bytes ");
}
inline LogLine truncated_write_line(const std::string &counts)
{
    return exchange_line("Python23IO message to send was truncated. Sent " + counts + " bytes");
}

// One exchange with a board that answers nothing at all.
inline std::vector<LogLine> silent_exchange_lines()
{
    return {gave_up_line("0/3"), asking_again_line(), gave_up_line("0/0"), second_attempt_line("0/2")};
}

// --- The start-up sequence ----------------------------------------------------

// The 21 rows, the flush read and its give-up.
inline std::vector<LogLine> startup_lines()
{
    std::vector<LogLine> lines;
    for (int r = 1; r <= 21; ++r)
        lines.push_back(at_info("Sending watchdog and initialize packets " + std::to_string(r) + "/21"));
    lines.push_back({"info", flush_tag, "Python23IO Flushing Read buffer. Expect it to give up"});
    lines.push_back(gave_up_line("0/3"));
    return lines;
}

// --- Lamps --------------------------------------------------------------------

inline LogLine detecting_lights_line() { return at_info("detecting lights..."); }
inline LogLine detected_sd_line() { return at_info("detected sd lights"); }
inline LogLine detected_hd_line() { return at_info("detected hd lights"); }

// A lamp writer called with no board open, under its own tag.
inline LogLine disconnected_line(const char *tag)
{
    return {"warning", tag, "Python23IO io driver is in disconnected state! Not doing anything in write lights!"};
}

// --- EXTIO --------------------------------------------------------------------

inline LogLine extio_setup_warning(const std::string &port, const std::string &what)
{
    return at_warning("EXTIO port " + port + " not set up: " + what);
}
inline LogLine extio_frame_warning(const std::string &port, const std::string &what)
{
    return at_warning("EXTIO frame dropped on port " + port + ": " + what);
}
// What the serial port says of a name that is no port.
inline std::string no_such_port_text(const std::string &port)
{
    return "IO Exception: Specified port, " + port + ", does not exist., file COM\\impl\\win, line 218.";
}
