// The two views over the shared facts: the terminal screen and the plain
// lines. Both run on the main thread until stop is set or the host's polls
// are done; neither calls the library.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "facts.h"
#include "labels.h"

namespace testmenu {

class Host;

struct ViewSetup {
    std::string title; // "simulated dragon cabinet" or "USB bus"
    bool simulated = false;
    bool hd = false;
};

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);
// Returns false if the terminal could not be set up.
bool run_screen(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop);

// The closing lines of either view: polls and their period, and the log
// lines that came more than once.
void print_summary(std::FILE *out, const Facts::Snapshot &shot);

// "16(P1 Up) 17" for the set bits of a pad word.
std::string pad_bit_list(std::uint32_t word, const Labels &labels);

} // namespace testmenu
