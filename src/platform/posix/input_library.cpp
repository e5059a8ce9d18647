#include "platform/input_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {
std::mutex bind_mutex;
InputLibrary functions;
std::atomic<bool> bound{false};

template <typename F>
bool resolve(void *module, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(dlsym(module, name));
    return slot != nullptr;
}
} // namespace

const InputLibrary *bind_input_library()
{
    std::lock_guard lock(bind_mutex);
    if (bound.load(std::memory_order_relaxed))
        return &functions;
    // The host's own copy first (matched by its SONAME, wherever it was
    // loaded from), else the dynamic linker's search. Either reference is
    // kept: the library stays loaded for the life of the process.
    void *module = dlopen(input_library_file, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr)
        module = dlopen(input_library_file, RTLD_NOW);
    if (module == nullptr)
        return nullptr;
    InputLibrary found{};
    if (!resolve(module, "input_init", found.init) || !resolve(module, "mapper_config_load", found.config_load) ||
        !resolve(module, "input_fini", found.fini)) {
        dlclose(module);
        return nullptr;
    }
    functions = found;
    bound.store(true, std::memory_order_release);
    return &functions;
}
