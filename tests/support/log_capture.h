#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "kivio.h"

// One line the library logged: which sink, the module tag, the formatted text.
struct LogLine {
    std::string sink;
    std::string tag;
    std::string text;
    bool operator==(const LogLine &) const = default;
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

// Hands the library, through its kiv_io_set_loggers, four sinks that format
// and keep every line.
void capture_log(decltype(&kiv_io_set_loggers) set_loggers);
// The same for the library linked into the test.
inline void capture_log() { capture_log(kiv_io_set_loggers); }
std::vector<LogLine> logged();
std::vector<LogLine> logged(const std::string &tag);
// The first count lines logged (all of them, if fewer).
std::vector<LogLine> logged_first(std::size_t count);
void clear_log();
