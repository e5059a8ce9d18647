// What the test menu finds around the library before it calls it: the
// library it loaded (its file, version and architecture, for the first lines
// and the board information), an input library that the library would find
// and call, and on Windows whether libusb-win32 is there; load errors in words.
#pragma once

#include <optional>
#include <string>

#include "library.h"

namespace testmenu {

struct LoadedLibrary {
    std::string path;         // the file loaded, links resolved
    std::string version;      // "1.0.0": its version resource, or its file name's libkivio.so.VERSION
    std::string architecture; // "x86_64", "i686", ...
};

#ifdef _WIN32
inline constexpr const char *input_library_file = "velmora.dll";
#else
inline constexpr const char *input_library_file = "libvelmora.so";
#endif

// Of a library that load_library loaded.
LoadedLibrary describe_library(const Library &library);
// "loaded: PATH, version 1.0.0, x86_64"
std::string loaded_line(const LoadedLibrary &loaded);

// velmora.dll (libvelmora.so) where the library's search would find it: a
// host's input library, which the library would call with the test menu's
// made-up values. nullopt when there is none.
std::optional<std::string> input_library_found();

// Why libusb0.dll cannot be loaded, in words; nullopt where it can, and on
// Linux (libusb is linked).
std::optional<std::string> usb_library_problem();

} // namespace testmenu
