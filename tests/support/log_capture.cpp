/*
 * Formats what the library logs through four printf-style sinks and appends it to one list, which
 * the tests read back as copies. The sinks come from one macro and share keep(), so the list holds
 * the lines of all four in the order in which they took the lock.
 */
#include "log_capture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kivio.h"

namespace {
std::mutex log_mutex;
std::vector<LogLine> lines;

void keep(const char *sink, const char *tag, const char *format, va_list args)
{
    // Longer text is cut to 2047 characters plus the terminator. Formatting comes before the lock,
    // so only the append is serialised.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(log_mutex);
    lines.push_back({sink, tag, text});
}

// #name records the function's own name as the sink, so warning() stores "warning".
#define KIVIO_TEST_SINK(name)                                                                                          \
  void name(const char *tag, const char *format, ...)                                                                  \
  {                                                                                                                    \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    keep(#name, tag, format, args);                                                                                    \
    va_end(args);                                                                                                      \
  }
KIVIO_TEST_SINK(verbose)
KIVIO_TEST_SINK(info)
KIVIO_TEST_SINK(warning)
KIVIO_TEST_SINK(error)
} // namespace

std::ostream &operator<<(std::ostream &out, const LogLine &line)
{
    return out << line.sink << " [" << line.tag << "] " << line.text;
}

void capture_log(decltype(&kiv_io_set_loggers) set_loggers) { set_loggers(verbose, info, warning, error); }

std::vector<LogLine> logged()
{
    std::lock_guard lock(log_mutex);
    return lines;
}

std::vector<LogLine> logged(const std::string &tag)
{
    std::vector<LogLine> selected;
    // logged() takes the mutex itself, so it must not be held here; the filter runs on a copy.
    for (const LogLine &line : logged()) {
        if (line.tag == tag)
            selected.push_back(line);
    }
    return selected;
}

std::vector<LogLine> logged_first(std::size_t count)
{
    std::vector<LogLine> lines = logged();
    // Without the min, resize would pad with empty lines: asking for 5 of 3 gives 3.
    lines.resize(std::min(count, lines.size()));
    return lines;
}

void clear_log()
{
    std::lock_guard lock(log_mutex);
    lines.clear();
}
