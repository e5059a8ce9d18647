#include "library.h"

#include "surroundings.h"

#include <type_traits>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace testmenu {

namespace {
#ifdef _WIN32
void *open_library(const std::string &path) { return reinterpret_cast<void *>(LoadLibraryA(path.c_str())); }
void *find_symbol(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
std::string load_problem(const std::string &path) { return load_error_text(path, GetLastError()); }
#else
void *open_library(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *find_symbol(void *handle, const char *name) { return dlsym(handle, name); }
std::string load_problem(const std::string &path)
{
    const char *text = dlerror();
    return path + ": " + (text != nullptr ? text : "cannot load");
}
#endif
} // namespace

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
    return library;
}

} // namespace testmenu
