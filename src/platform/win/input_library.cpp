#include "platform/input_library.h"

#include <atomic>
#include <mutex>

#include "platform/win32.h"

namespace {
std::mutex bind_mutex;
InputLibrary functions;
std::atomic<bool> bound{false};

template <typename F>
bool resolve(HMODULE module, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return slot != nullptr;
}
} // namespace

const InputLibrary *bind_input_library()
{
    std::lock_guard lock(bind_mutex);
    if (bound.load(std::memory_order_relaxed))
        return &functions;
    // The host's own copy first: it may have come from a folder the search
    // would not look in. A copy found by the search is kept loaded.
    HMODULE module = GetModuleHandleW(L"velmora.dll");
    const bool searched = module == nullptr;
    if (searched)
        module = LoadLibraryW(L"velmora.dll");
    if (module == nullptr)
        return nullptr;
    InputLibrary found{};
    if (!resolve(module, "input_init", found.init) || !resolve(module, "mapper_config_load", found.config_load) ||
        !resolve(module, "input_fini", found.fini)) {
        if (searched)
            FreeLibrary(module);
        return nullptr;
    }
    functions = found;
    bound.store(true, std::memory_order_release);
    return &functions;
}
