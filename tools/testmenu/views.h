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
};

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);
// Returns false if the terminal could not be set up.
bool run_screen(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);

// printf into a string of at most 511 characters.
std::string format(const char *pattern, ...) TESTMENU_PRINTF(1, 2);

// Texts of both views and of the report. Figures that come from the polls
// are taken at the last poll, so that they hold still once the polls end.
Clock::time_point facts_now(const Facts::Snapshot &shot);
std::string seconds(double value);                           // "2.13 s"
std::string at_time(const Facts::Snapshot &shot, Clock::time_point at); // "2.1 s" from the start
// kiv_io_init: "kiv_io_init running for 1.3 s", "kiv_io_init took 2.13 s: board found".
std::string init_text(const Facts::Snapshot &shot);
// "Dragon connected since 2.1 s", "none found, searching since 0.0 s: 1228
// searches (886/s)", "Dragon disconnected for 3.0 s: 120 searches (40/s)".
std::string board_text(const Facts::Snapshot &shot);
// "11369 polls in 25.84 s (440 polls/s), 369 of them searches without a board".
std::string polls_text(const Facts::Snapshot &shot);
// "last 2048 answered polls: 606 polls/s, period p50 1.53 ms p99 3.74 ms".
std::string period_text(const Facts::Snapshot &shot);
// The lamp table in force ("P2IO HD table since 3.2 s, set by the P3IO word
// 0x00000004"), what it lights ("P3IO bit:outputs 0:0,2 1:1,3 4:4"), and
// what it does to EXTIO bit 14.
std::string table_text(const Facts::Snapshot &shot);
std::string table_mapping_text(const Facts::Snapshot &shot);
std::string table_note(const Facts::Snapshot &shot);
// "15 of 15 lamps lit; the board showed each as its table says".
std::string walk_text(const WalkState &walk, bool simulated);
// The closing lines of either view: polls and their period, the checks,
// and the log lines that came more than once.
void print_summary(std::FILE *out, const Facts::Snapshot &shot, const WalkState &walk, const ViewSetup &setup);

// "16(P1 Up) 17" for the set bits of a pad word.
std::string pad_bit_list(std::uint32_t word, const Labels &labels);

// Writes the checks' results and every problem with its time; false (and
// problem set) when the file cannot be written.
bool write_report(const std::string &path, const Facts::Snapshot &shot, const WalkState &walk,
                  const ViewSetup &setup, const Labels &labels, std::string &problem);

} // namespace testmenu
