// kivio.dll as a host loads it: LoadLibrary, the six exports looked up by
// their plain names, and log sinks that keep what the library says.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kivio.h"
#include "log_capture.h"
#include "platform/win32.h"

// log_capture.cpp drives a linked library; here the lines print themselves.
inline void PrintTo(const LogLine &line, std::ostream *out)
{
    *out << line.sink << " [" << line.tag << "] " << line.text;
}

// Owns the module handle for its whole life: the constructor loads the library and fills the
// slots, and the destructor unloads it, after which a pointer copied out of a slot must not be
// called. The sinks are static, since the library gets plain function pointers with no object
// attached, so the kept lines are shared by every instance and outlast each one until clear_log().
class KivioDll {
public:
    explicit KivioDll(const char *path = "kivio.dll") : module_(LoadLibraryA(path))
    {
        // A failed load does not throw; the slots stay null and loaded() returns false.
        if (module_ == nullptr)
            return;
        find(set_loggers, "kiv_io_set_loggers");
        find(init, "kiv_io_init");
        find(read_pad, "kiv_io_read_pad");
        find(set_lights_p3io, "kiv_io_set_lights_p3io");
        find(set_lights_extio, "kiv_io_set_lights_extio");
        find(fini, "kiv_io_fini");
    }
    // Unloads without calling fini, so a caller that ran init has to run fini first.
    ~KivioDll()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    // A copy would free the same module twice.
    KivioDll(const KivioDll &) = delete;
    KivioDll &operator=(const KivioDll &) = delete;

    // One missing export is enough for false; check this before calling through a slot.
    bool loaded() const
    {
        return module_ != nullptr && set_loggers && init && read_pad && set_lights_p3io && set_lights_extio && fini;
    }
    // Hands the library sinks that keep every line, formatted as a host would.
    void capture_log() { set_loggers(&verbose, &info, &warning, &error); }
    // Returns a copy made under the lock, so the caller can walk it while sinks keep adding lines.
    static std::vector<LogLine> logged()
    {
        std::lock_guard lock(mutex());
        return lines();
    }
    static void clear_log()
    {
        std::lock_guard lock(mutex());
        lines().clear();
    }

    decltype(&kiv_io_set_loggers) set_loggers = nullptr;
    decltype(&kiv_io_init) init = nullptr;
    decltype(&kiv_io_read_pad) read_pad = nullptr;
    decltype(&kiv_io_set_lights_p3io) set_lights_p3io = nullptr;
    decltype(&kiv_io_set_lights_extio) set_lights_extio = nullptr;
    decltype(&kiv_io_fini) fini = nullptr;

private:
    // GetProcAddress gives null for an unknown name, which leaves the slot null for loaded() to
    // notice.
    template <typename F> void find(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    // Takes no lock itself: hold mutex() for as long as the reference is used.
    static std::vector<LogLine> &lines()
    {
        static std::vector<LogLine> kept;
        return kept;
    }
    static void keep(const char *sink, const char *tag, const char *format, va_list args)
    {
        // Longer text is cut to 2047 characters plus the terminator. Formatting happens before the
        // lock is taken, so threads wait only for the append.
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard lock(mutex());
        lines().push_back({sink, tag, text});
    }
// The macro argument becomes both function name and stored label: KIVIO_DLL_SINK(warning) keeps
// its lines under "warning".
#define KIVIO_DLL_SINK(name)                                                                                       \
    static void name(const char *tag, const char *format, ...)                                                   \
    {                                                                                                            \
        va_list args;                                                                                            \
        va_start(args, format);                                                                                  \
        keep(#name, tag, format, args);                                                                          \
        va_end(args);                                                                                            \
    }
    KIVIO_DLL_SINK(verbose)
    KIVIO_DLL_SINK(info)
    KIVIO_DLL_SINK(warning)
    KIVIO_DLL_SINK(error)
#undef KIVIO_DLL_SINK

    HMODULE module_;
};
