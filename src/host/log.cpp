/*
 * Holds the host's log sinks, null until kiv_io_set_loggers stores them.
 */
#include "host/host.h"

std::atomic<kiv_io_log_sink> log_verbose{nullptr};
std::atomic<kiv_io_log_sink> log_info{nullptr};
std::atomic<kiv_io_log_sink> log_warning{nullptr};
std::atomic<kiv_io_log_sink> log_error{nullptr};
