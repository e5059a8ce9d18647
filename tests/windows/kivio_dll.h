// kivio.dll as a host loads it: LoadLibrary and the six exports looked up
// by their plain names, through the one small host (tools/host).
#pragma once

#include <string>

#include "host_library.h"
#include "log_capture.h"
#include "platform/win32.h"

class KivioDll : public host::Library {
public:
    explicit KivioDll(const char *path = "kivio.dll")
    {
        std::string problem;
        static_cast<host::Library &>(*this) = host::load_library(path, problem);
    }
    ~KivioDll() { host::unload_library(*this); }
    KivioDll(const KivioDll &) = delete;
    KivioDll &operator=(const KivioDll &) = delete;

    bool loaded() const { return handle != nullptr && complete(); }
};
