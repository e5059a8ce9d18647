#include "open_fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "board.h"

namespace sim {
namespace {
std::mutex &nodes_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Board *> &nodes()
{
    static std::map<std::string, Board *> all;
    return all;
}

// True when the caller is libusb opening a board (usb_open), not libusb
// scanning the bus (usb_find_devices opens every node too).
bool opened_by_usb_open()
{
    void *frames[16];
    const int count = backtrace(frames, 16);
    bool open = false;
    for (int i = 1; i < count; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr)
            continue;
        if (std::strcmp(info.dli_sname, "usb_find_devices") == 0)
            return false;
        if (std::strcmp(info.dli_sname, "usb_open") == 0)
            open = true;
    }
    return open;
}

bool refuse(const char *path)
{
    if (std::strncmp(path, "/dev/bus/usb/", 13) != 0)
        return false;
    {
        std::lock_guard lock(nodes_mutex());
        auto it = nodes().find(path);
        if (it == nodes().end() || !it->second->open_refused())
            return false;
    }
    return opened_by_usb_open();
}
} // namespace

void open_fault_register(const char *node, Board *board)
{
    std::lock_guard lock(nodes_mutex());
    nodes()[node] = board;
}

void open_fault_unregister(const char *node)
{
    std::lock_guard lock(nodes_mutex());
    nodes().erase(node);
}

} // namespace sim

namespace {
using OpenFunction = int (*)(const char *, int, ...);

// ThreadSanitizer's symbolizer opens files through here in the middle of a
// report, where it follows no synchronisation: an atomic is never taken for a
// race there, and takes no lock that a report in progress could hold.
std::atomic<OpenFunction> next_open{nullptr};

OpenFunction next_open_function()
{
    OpenFunction next = next_open.load(std::memory_order_acquire);
    if (next == nullptr) {
        // Every thread that gets here resolves the same function.
        next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
        next_open.store(next, std::memory_order_release);
    }
    return next;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (sim::refuse(path)) {
        errno = EACCES;
        return -1;
    }
    return next_open_function()(path, flags, mode);
}
