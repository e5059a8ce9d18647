/*
 * Stores the host's log sinks, which log_to loads for each message.
 */
#include "base/log.h"

#include <type_traits>

#include "kivio.h"

static_assert(std::is_same_v<LogSink, kiv_io_log_sink>, "the sinks are stored as the host hands them over");

// Constant-initialised, so already null if a static constructor logs.
std::atomic<LogSink> log_verbose{nullptr};
std::atomic<LogSink> log_info{nullptr};
std::atomic<LogSink> log_warning{nullptr};
std::atomic<LogSink> log_error{nullptr};
