// kivio.dll as a host loads it: LoadLibrary and the six exports looked up
// by their plain names.
#pragma once

#include "kivio.h"
#include "log_capture.h"
#include "platform/win32.h"

// Owns the loaded module: the constructor loads it and the destructor frees it. Copying is deleted
// because two owners would free the same module twice. The function pointers lead into the module,
// so they must not be called once this object is gone.
class KivioDll {
public:
    explicit KivioDll(const char *path = "kivio.dll") : module_(LoadLibraryA(path))
    {
        // A failed load leaves each pointer null, which loaded() reports as false.
        if (module_ == nullptr)
            return;
        find(set_loggers, "kiv_io_set_loggers");
        find(init, "kiv_io_init");
        find(read_pad, "kiv_io_read_pad");
        find(set_lights_p3io, "kiv_io_set_lights_p3io");
        find(set_lights_extio, "kiv_io_set_lights_extio");
        find(fini, "kiv_io_fini");
    }
    ~KivioDll()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    KivioDll(const KivioDll &) = delete;
    KivioDll &operator=(const KivioDll &) = delete;

    bool loaded() const
    {
        return module_ != nullptr && set_loggers && init && read_pad && set_lights_p3io && set_lights_extio && fini;
    }

    decltype(&kiv_io_set_loggers) set_loggers = nullptr;
    decltype(&kiv_io_init) init = nullptr;
    decltype(&kiv_io_read_pad) read_pad = nullptr;
    decltype(&kiv_io_set_lights_p3io) set_lights_p3io = nullptr;
    decltype(&kiv_io_set_lights_extio) set_lights_extio = nullptr;
    decltype(&kiv_io_fini) fini = nullptr;

private:
    template <typename F>
    void find(F &slot, const char *name)
    {
        // An export that isn't found gives null here and so makes loaded() false. The step through
        // void * keeps compilers from warning about a cast between unlike function types.
        slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    HMODULE module_;
};
