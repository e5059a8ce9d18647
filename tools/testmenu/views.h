// The two views over the shared facts: the terminal screen and the plain
// lines, and the texts both use, so that they say the same. Both run on the
// main thread until stop is set or the host is finished; neither calls the
// library.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "facts.h"
#include "host.h"
#include "labels.h"

// printf-style checking of the views' formats; mingw-w64's C++ library
// formats as glibc does (%zu included), not as msvcrt.
#ifdef _WIN32
#  define TESTMENU_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#  define TESTMENU_PRINTF(string, first) __attribute__((format(printf, string, first)))
#endif

namespace testmenu {

struct ViewSetup {
    std::string title; // "simulated dragon cabinet" or "the board on the USB bus"
    std::string library;
    bool simulated = false;
    bool hd = false;
    bool pad_check = false;  // start the pad check at once
    bool lamp_check = false; // the lamp check starts once the library is up
    std::vector<Input> inputs; // what the pad check asks for
    std::vector<std::string> notes; // lines the line mode prints after its head
    bool replay = false;            // the calls come from a capture
    std::string report;             // --report: written again as each check ends
};

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);
// Whether this terminal can draw the screen; why not, where it cannot.
// Looks it up without ncurses' own exit on an unknown terminal.
bool terminal_draws(std::string &why);
// Sets the terminal up for the screen, before the host's threads start (the
// terminal's set-up then comes before all they do); false where it cannot,
// nothing drawn then.
bool open_screen();
// The screen on the terminal open_screen set up, until a key quits or stop.
void run_screen(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);

// Writes the report as the run stands (views call it as each check ends);
// a problem writing it is told on standard error once.
void report_now(const Facts &facts, const Host &host, const Labels &labels, const ViewSetup &setup);

// Tells when a check ends, and writes the report then.
class CheckEnds {
public:
    CheckEnds(const Facts &facts, const Host &host, const Labels &labels, const ViewSetup &setup);
    struct Ended {
        bool pads = false, lamps = false;
    };
    Ended look(const Facts::Snapshot &shot, const WalkState &walk);

private:
    const Facts &facts_;
    const Host &host_;
    const Labels &labels_;
    const ViewSetup &setup_;
    bool pad_running_ = false, walk_running_ = false;
};

// printf into a string of at most 511 characters.
std::string format(const char *pattern, ...) TESTMENU_PRINTF(1, 2);

// Texts of both views and of the report. Figures that come from the polls
// are taken at the last poll, so that they hold still once the polls end.
Clock::time_point facts_now(const Facts::Snapshot &shot);
std::string seconds(double value);                           // "2.13 s"
std::string at_time(const Facts::Snapshot &shot, Clock::time_point at); // "2.1 s" from the start
// kiv_io_init: "kiv_io_init running for 1.3 s", "kiv_io_init took 2.13 s: board found".
std::string init_text(const Facts::Snapshot &shot);
// "Dragon connected since 14:02:11.3 (2.1 s)", "none found, searching since
// 14:02:09.2 (0.0 s): 1228 searches (886/s)", "Dragon disconnected since
// 14:02:15.1 (3.0 s): 120 searches (40/s)".
std::string board_text(const Facts::Snapshot &shot);
// "11369 polls in 25.84 s: 11000 answered in 24.10 s connected (456
// polls/s), 369 searches in 1.74 s without a board": each rate over its own time.
std::string polls_text(const Facts::Snapshot &shot);
// "14:02:11.1", the clock time of a moment.
std::string clock_at(const Facts::Snapshot &shot, Clock::time_point at);
// "link: 0 short reads, 0 second attempts, ..."
std::string link_text(const Facts::Snapshot &shot);
// "losses: 2, 2.04 s away in all" and a line for each: "loss 1: Dragon gone
// at 14:02:11.1 (+3.41 s) for 1.02 s, back at ... by the library's search 6".
std::string timeline_text(const Facts::Snapshot &shot);
std::string loss_text(const Facts::Snapshot &shot, std::size_t index);
// "last 2048 answered polls: 606 polls/s, period p50 1.53 ms p99 3.74 ms".
std::string period_text(const Facts::Snapshot &shot);
// The lamp table in force ("P2IO HD table since 3.2 s, set by the P3IO word
// 0x00000004"), what it lights ("P3IO bit:outputs 0:0,2 1:1,3 4:4"), and
// what it does to EXTIO bit 14.
std::string table_text(const Facts::Snapshot &shot);
std::string table_mapping_text(const Facts::Snapshot &shot);
std::string table_note(const Facts::Snapshot &shot);
// What the person said of the lamps: those counted (the cabinet lights
// something for them), confirmed, failed and not checked; beside it, on the
// simulated cabinet, what the simulated boards took.
struct WalkSummary {
    std::size_t lamps = 0, counted = 0, confirmed = 0, failed = 0, unchecked = 0, nothing = 0;
    std::vector<std::string> failures; // "P3IO bit 4 \"Side left\": not lit"
    std::size_t boards_agree = 0;
    std::vector<std::string> boards_disagree;
    // Every lamp counted was confirmed.
    bool passed() const { return counted > 0 && confirmed == counted; }
};
WalkSummary summarize(const WalkState &walk);
// "15 lamps: 13 confirmed, 1 failed (P3IO bit 4 \"Side left\": not lit), 1
// not checked; 2 light nothing on this cabinet, not counted; the simulated
// boards took 15 as the tables say".
std::string walk_text(const WalkState &walk, bool simulated);
// The closing lines of either view: polls and their period, the checks,
// and the log lines that came more than once.
void print_summary(std::FILE *out, const Facts::Snapshot &shot, const WalkState &walk, const ViewSetup &setup);

// Where a board with these ids sits on the bus: "bus 1 device 2"; empty
// where it cannot be read.
std::string usb_place(std::uint16_t vendor, std::uint16_t product);
// The board's facts, a line each: the model, its USB ids and bus address,
// the EXTIO port and whether it is open.
std::vector<std::string> board_info(const Facts::Snapshot &shot);

// "16(P1 Up) 17" for the set bits of a pad word.
std::string pad_bit_list(std::uint32_t word, const Labels &labels);

// A check's result, a line for each input or lamp: the report's, and the
// line mode's block when a check ends.
std::vector<std::string> pad_check_lines(const Facts::Snapshot &shot);
std::vector<std::string> lamp_check_lines(const WalkState &walk, const ViewSetup &setup);

// Writes the checks' results and every problem with its time; false (and
// problem set) when the file cannot be written.
bool write_report(const std::string &path, const Facts::Snapshot &shot, const WalkState &walk,
                  const ViewSetup &setup, const Labels &labels, std::string &problem);

} // namespace testmenu
