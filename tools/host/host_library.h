// One small host of the library, for every program of ours that drives its
// six exports: the test menu, the replays and the tests of kivio.dll. It
// holds the exports, however they are reached (linked in, or loaded from a
// path as a game's host loads kivio.dll), and one set of log sinks in the
// calling convention kivio.h gives them, which hand each line, formatted,
// to one receiver.
#pragma once

#include <string>

#include "kivio.h"

namespace host {

// The six exports.
struct Exports {
    decltype(&kiv_io_set_loggers) set_loggers = nullptr;
    decltype(&kiv_io_init) init = nullptr;
    decltype(&kiv_io_read_pad) read_pad = nullptr;
    decltype(&kiv_io_set_lights_p3io) set_lights_p3io = nullptr;
    decltype(&kiv_io_set_lights_extio) set_lights_extio = nullptr;
    decltype(&kiv_io_fini) fini = nullptr;

    bool complete() const
    {
        return set_loggers && init && read_pad && set_lights_p3io && set_lights_extio && fini;
    }
};

// The library loaded from a path: dlopen, or LoadLibrary on Windows.
struct Library : Exports {
    void *handle = nullptr;
};

// Loads the library and finds the six exports by their plain names; on
// failure sets problem and returns a Library whose handle is null.
Library load_library(const std::string &path, std::string &problem);
// A failed LoadLibrary of FILE, in words: 126, 193 and the rest.
std::string load_error_text(const std::string &file, unsigned long error);
// Unloads what load_library loaded.
void unload_library(Library &library);

// Where the sinks' lines go: the sink's name ("verbose", "info", "warning",
// "error"), the module tag, the format as the library passed it and the line
// made from it.
using LineReceiver = void (*)(void *context, const char *sink, const char *tag, const char *format, const char *text);

// The four sinks, verbose, info, warning, error: one set per process, as
// the library has one set of sinks.
extern const kiv_io_log_sink sinks[4];
// Makes the sinks hand their lines to receiver (null: to nobody).
void receive_lines(LineReceiver receiver, void *context);
// Hands the library the four sinks.
void set_sinks(const Exports &exports);

} // namespace host
