#include "open_fault.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "board.h"

namespace sim {
namespace {
struct NodeState {
    Board *board = nullptr;
    int opens_since_scan = 0;
};

std::mutex &nodes_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, NodeState> &nodes()
{
    static std::map<std::string, NodeState> all;
    return all;
}

bool refuse(const char *path, int flags)
{
    if (path == nullptr || std::strncmp(path, "/dev/bus/usb/", 13) != 0)
        return false;
    std::lock_guard lock(nodes_mutex());
    auto it = nodes().find(path);
    if (it == nodes().end())
        return false;
    // A bus scan asks each node for its number and then opens it once more;
    // the open after that is the library opening the board.
    NodeState &state = it->second;
    if (++state.opens_since_scan < 2 || !state.board->open_refused())
        return false;
    // libusb tries read-only after read-write is refused; once that is
    // refused too, the next open is the next scan's.
    if ((flags & O_ACCMODE) == O_RDONLY)
        state.opens_since_scan = 0;
    return true;
}
} // namespace

void open_fault_register(const char *node, Board *board)
{
    std::lock_guard lock(nodes_mutex());
    nodes()[node] = NodeState{board, 0};
}

void open_fault_unregister(const char *node)
{
    std::lock_guard lock(nodes_mutex());
    nodes().erase(node);
}

void open_fault_scanned(const char *node)
{
    std::lock_guard lock(nodes_mutex());
    auto it = nodes().find(node);
    if (it != nodes().end())
        it->second.opens_since_scan = 0;
}

} // namespace sim

extern "C" __attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    using OpenFunction = int (*)(const char *, int, ...);
    static OpenFunction next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (sim::refuse(path, flags)) {
        errno = EACCES;
        return -1;
    }
    return next(path, flags, mode);
}
