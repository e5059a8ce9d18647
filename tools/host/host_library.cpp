#include "host_library.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <type_traits>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace host {

std::string load_error_text(const std::string &file, unsigned long error)
{
    const std::string code = " (error " + std::to_string(error) + ")";
    switch (error) {
    case 126: // ERROR_MOD_NOT_FOUND: the file, or a DLL it imports
        return file + " not found" + code + ": it, or a DLL it needs, is not in the program's folder or on the search path";
    case 193: // ERROR_BAD_EXE_FORMAT
        return file + " is a DLL of the other architecture" + code +
               ": a 64-bit program loads x64 DLLs, a 32-bit one x86 DLLs; take the folder of the zip that matches";
    case 5: // ERROR_ACCESS_DENIED
        return file + " may not be read" + code + ": see the file's permissions, or what holds it";
    }
    return file + " could not be loaded" + code;
}

namespace {
#ifdef _WIN32
void *open_library(const std::string &path) { return reinterpret_cast<void *>(LoadLibraryA(path.c_str())); }
void *find_symbol(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
std::string load_problem(const std::string &path) { return load_error_text(path, GetLastError()); }
#else
void *open_library(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *find_symbol(void *handle, const char *name) { return dlsym(handle, name); }
void close_library(void *handle) { dlclose(handle); }
std::string load_problem(const std::string &path)
{
    const char *text = dlerror();
    return path + ": " + (text != nullptr ? text : "cannot load");
}
#endif

std::mutex receiver_mutex;
LineReceiver receiver = nullptr;
void *receiver_context = nullptr;

void forward(const char *sink, const char *tag, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    LineReceiver to;
    void *context;
    {
        std::lock_guard lock(receiver_mutex);
        to = receiver;
        context = receiver_context;
    }
    if (to != nullptr)
        to(context, sink, tag, format, text);
}

#define HOST_SINK(name)                                                                                                \
  void KIVIO_CALL sink_##name(const char *tag, const char *format, ...)                                                \
  {                                                                                                                    \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    forward(#name, tag, format, args);                                                                                 \
    va_end(args);                                                                                                      \
  }
HOST_SINK(verbose)
HOST_SINK(info)
HOST_SINK(warning)
HOST_SINK(error)
#undef HOST_SINK
} // namespace

const kiv_io_log_sink sinks[4] = {sink_verbose, sink_info, sink_warning, sink_error};

void receive_lines(LineReceiver to, void *context)
{
    std::lock_guard lock(receiver_mutex);
    receiver = to;
    receiver_context = context;
}

void set_sinks(const Exports &exports) { exports.set_loggers(sinks[0], sinks[1], sinks[2], sinks[3]); }

Library load_library(const std::string &path, std::string &problem)
{
    Library library;
    void *handle = open_library(path);
    if (handle == nullptr) {
        problem = load_problem(path);
        return library;
    }
    bool complete = true;
    auto find = [&](auto &pointer, const char *name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(find_symbol(handle, name));
        if (pointer == nullptr && complete) {
            problem = path + " has no " + name;
            complete = false;
        }
    };
    find(library.set_loggers, "kiv_io_set_loggers");
    find(library.init, "kiv_io_init");
    find(library.read_pad, "kiv_io_read_pad");
    find(library.set_lights_p3io, "kiv_io_set_lights_p3io");
    find(library.set_lights_extio, "kiv_io_set_lights_extio");
    find(library.fini, "kiv_io_fini");
    if (complete)
        library.handle = handle;
    else
        close_library(handle);
    return library;
}

void unload_library(Library &library)
{
    if (library.handle != nullptr)
        close_library(library.handle);
    library = Library{};
}

} // namespace host
