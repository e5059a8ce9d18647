// The host's input library (velmora), bound at run time as libusb0.dll is:
// the copy the process already has loaded, else the one the system's search
// finds. Nothing of ours stands in for it, and kivio loads without it.
#pragma once

#include "velmora.h"

struct InputLibrary {
    decltype(&input_init) init;
    decltype(&mapper_config_load) config_load;
    decltype(&input_fini) fini;
};

#ifdef _WIN32
inline constexpr const char *input_library_file = "velmora.dll";
#else
inline constexpr const char *input_library_file = "libvelmora.so";
#endif

// The three calls of the input library, or null when no copy is loaded or
// found, or the one found lacks a call. Once found it stays bound for the
// life of the process (the library is never unloaded); until then each call
// searches again.
const InputLibrary *bind_input_library();
