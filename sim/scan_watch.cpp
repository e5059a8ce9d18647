#include "scan_watch.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "cabinet.h"

namespace sim {
namespace {
std::mutex &cabinets_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<Cabinet *> &cabinets()
{
    static std::vector<Cabinet *> all;
    return all;
}

// A bus folder, as usb_find_devices opens it: /dev/bus/usb/NNN.
bool bus_folder(const char *path)
{
    constexpr const char prefix[] = "/dev/bus/usb/";
    if (path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *number = path + sizeof prefix - 1;
    return std::strlen(number) == 3 && std::isdigit(static_cast<unsigned char>(number[0])) &&
           std::isdigit(static_cast<unsigned char>(number[1])) && std::isdigit(static_cast<unsigned char>(number[2]));
}

// The testbed reads folders of its own while a board comes or goes.
thread_local bool inside_scan = false;
} // namespace

void scan_watch_register(Cabinet *cabinet)
{
    std::lock_guard lock(cabinets_mutex());
    cabinets().push_back(cabinet);
}

void scan_watch_unregister(Cabinet *cabinet)
{
    std::lock_guard lock(cabinets_mutex());
    std::erase(cabinets(), cabinet);
}

// Called for every opendir in the process; only a bus folder is a scan.
void scan_begins(const char *path)
{
    if (inside_scan || !bus_folder(path))
        return;
    inside_scan = true;
    {
        // Held across the call: a cabinet is not destroyed under a scan.
        std::lock_guard lock(cabinets_mutex());
        for (Cabinet *cabinet : cabinets())
            cabinet->bus_scan_begins();
    }
    inside_scan = false;
}

} // namespace sim

namespace {
using OpendirFunction = DIR *(*)(const char *);
// Resolved as the stand-in for open() resolves its next: an atomic, no lock.
std::atomic<OpendirFunction> next_opendir{nullptr};
} // namespace

extern "C" __attribute__((visibility("default"))) DIR *opendir(const char *path)
{
    sim::scan_begins(path);
    OpendirFunction next = next_opendir.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = reinterpret_cast<OpendirFunction>(dlsym(RTLD_NEXT, "opendir"));
        next_opendir.store(next, std::memory_order_release);
    }
    return next(path);
}
