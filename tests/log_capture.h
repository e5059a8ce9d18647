#pragma once

#include <ostream>
#include <string>
#include <vector>

// One line the library logged: which sink, the module tag, the formatted text.
struct LogLine {
    std::string sink;
    std::string tag;
    std::string text;
    bool operator==(const LogLine &) const = default;
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

// Hands the library four sinks that format and keep every line.
void capture_log();
std::vector<LogLine> logged();
std::vector<LogLine> logged(const std::string &tag);
void clear_log();
