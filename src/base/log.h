// The host's four log sinks, which every message of the library goes through.
#pragma once

#include <atomic>

// sink(module tag, printf-style format, arguments...); the host formats and
// the library ignores what it returns. The same type as kiv_io_log_sink.
using LogSink = void (*)(const char *module, const char *format, ...);

// Set by kiv_io_set_loggers. log_verbose is kept but never called.
extern std::atomic<LogSink> log_verbose;
extern std::atomic<LogSink> log_info;
extern std::atomic<LogSink> log_warning;
extern std::atomic<LogSink> log_error;

// The host formats: every call passes the exact format and its arguments.
template <typename... Args>
void log_to(const std::atomic<LogSink> &sink, const char *tag, const char *format, Args... args)
{
    // A host that never set its sinks, or set a null one, drops the message.
    if (const LogSink call = sink.load(std::memory_order_relaxed))
        call(tag, format, args...);
}
