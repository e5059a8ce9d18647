// The usb_* calls of the board link, forwarded to libusb0.dll. The DLL is
// loaded by bind_usb_library (from kiv_io_init, never from DllMain) rather
// than imported, so that kivio.dll loads where libusb-win32 is missing.
#include "platform/libusb.h"

#include <atomic>
#include <mutex>

#include "platform/win32.h"

namespace {

// Fills a table of function pointers from libusb0.dll and puts the usb_* entry points in front of
// it. bind_usb_library looks the names up under bind_mutex, copies the finished table into
// functions and then sets bound. The forwarders reach the table through usable(), so they see it
// complete or not at all; without it they answer on their own instead of calling the DLL. Only
// usb_init tries the binding itself, so a caller that skips it must have run bind_usb_library
// first.
struct UsbFunctions {
    decltype(&usb_init) init;
    decltype(&usb_find_busses) find_busses;
    decltype(&usb_find_devices) find_devices;
    decltype(&usb_get_busses) get_busses;
    decltype(&usb_open) open;
    decltype(&usb_close) close;
    decltype(&usb_set_configuration) set_configuration;
    decltype(&usb_claim_interface) claim_interface;
    decltype(&usb_release_interface) release_interface;
    decltype(&usb_set_altinterface) set_altinterface;
    decltype(&usb_reset) reset;
    decltype(&usb_bulk_write) bulk_write;
    decltype(&usb_bulk_read) bulk_read;
    decltype(&usb_interrupt_read) interrupt_read;
    decltype(&usb_strerror) strerror;
};

// Keeps two binding threads from writing functions at once. Forwarders do not take it; they rely
// on bound alone.
std::mutex bind_mutex;
UsbFunctions functions;
// Set once every entry of functions is filled; never cleared (the DLL stays
// loaded for the life of the process).
std::atomic<bool> bound{false};

// A writable array, since usb_strerror returns char * and a string literal does not convert to
// that in C++.
char not_loaded_text[] = "libusb0.dll is not loaded";
// Negative, as libusb reports errors: a transfer returns its byte count, so 0 would pass for an
// empty read. A null handle gets the same value even when the DLL is loaded.
constexpr int not_loaded = -1;

// F is deduced from the slot, so each pointer takes the type its header declaration gives. The
// step through void * avoids compiler warnings about casting between unlike function types.
template <typename F>
bool resolve(HMODULE module, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return slot != nullptr;
}

// The acquire pairs with the release store in bind_usb_library: a thread that reads true also sees
// every pointer written before it.
const UsbFunctions *usable() { return bound.load(std::memory_order_acquire) ? &functions : nullptr; }

} // namespace

// Returns 0 or a Win32 error code. It may be called again: once bound it returns 0 at once, and
// after a failure it starts over from LoadLibraryA.
unsigned long bind_usb_library()
{
    std::lock_guard lock(bind_mutex);
    // Relaxed is enough here, because the mutex already orders this thread after an earlier
    // binder.
    if (bound.load(std::memory_order_relaxed))
        return 0;
    HMODULE module = LoadLibraryA(usb_library_file);
    if (module == nullptr)
        return GetLastError();
    // Filled locally, so a failed lookup leaves functions untouched.
    UsbFunctions found{};
    // && stops at the first missing name, so the last error is still the one that lookup set.
    const bool complete =
        resolve(module, "usb_init", found.init) && resolve(module, "usb_find_busses", found.find_busses) &&
        resolve(module, "usb_find_devices", found.find_devices) &&
        resolve(module, "usb_get_busses", found.get_busses) && resolve(module, "usb_open", found.open) &&
        resolve(module, "usb_close", found.close) &&
        resolve(module, "usb_set_configuration", found.set_configuration) &&
        resolve(module, "usb_claim_interface", found.claim_interface) &&
        resolve(module, "usb_release_interface", found.release_interface) &&
        resolve(module, "usb_set_altinterface", found.set_altinterface) && resolve(module, "usb_reset", found.reset) &&
        resolve(module, "usb_bulk_write", found.bulk_write) && resolve(module, "usb_bulk_read", found.bulk_read) &&
        resolve(module, "usb_interrupt_read", found.interrupt_read) && resolve(module, "usb_strerror", found.strerror);
    if (!complete) {
        // Read before FreeLibrary, which may overwrite the last error.
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return error;
    }
    // The copy must come before the store to bound; the other way round, a forwarder could call
    // through a null pointer.
    functions = found;
    bound.store(true, std::memory_order_release);
    return 0;
}

// libusb0.dll reads a handle without testing it: a null handle is refused
// here rather than crash inside it.
extern "C" {

// Every detection starts here, so the first one binds the DLL even where
// kiv_io_init has not (a program that drives the board link itself).
void usb_init(void)
{
    // This check is only a shortcut: if two threads both get past it, the second finds bound set
    // under the mutex. The error code is dropped because usb_init returns nothing; the second
    // usable() tells whether binding worked.
    if (!usable())
        bind_usb_library();
    if (const UsbFunctions *f = usable())
        f->init();
}

int usb_find_busses(void)
{
    const UsbFunctions *f = usable();
    return f ? f->find_busses() : not_loaded;
}

int usb_find_devices(void)
{
    const UsbFunctions *f = usable();
    return f ? f->find_devices() : not_loaded;
}

struct usb_bus *usb_get_busses(void)
{
    const UsbFunctions *f = usable();
    return f ? f->get_busses() : nullptr;
}

usb_dev_handle *usb_open(struct usb_device *device)
{
    const UsbFunctions *f = usable();
    return f && device ? f->open(device) : nullptr;
}

int usb_close(usb_dev_handle *handle)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->close(handle) : not_loaded;
}

int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->set_configuration(handle, configuration) : not_loaded;
}

int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->claim_interface(handle, interface) : not_loaded;
}

int usb_release_interface(usb_dev_handle *handle, int interface)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->release_interface(handle, interface) : not_loaded;
}

int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->set_altinterface(handle, alternate) : not_loaded;
}

int usb_reset(usb_dev_handle *handle)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->reset(handle) : not_loaded;
}

int usb_bulk_write(usb_dev_handle *handle, int endpoint, const char *bytes, int size, int timeout)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->bulk_write(handle, endpoint, bytes, size, timeout) : not_loaded;
}

int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->bulk_read(handle, endpoint, bytes, size, timeout) : not_loaded;
}

int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    const UsbFunctions *f = usable();
    return f && handle ? f->interrupt_read(handle, endpoint, bytes, size, timeout) : not_loaded;
}

char *usb_strerror(void)
{
    const UsbFunctions *f = usable();
    return f ? f->strerror() : not_loaded_text;
}

} // extern "C"
