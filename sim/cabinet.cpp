#include "cabinet.h"
#include "tsan_suppressions.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <umockdev.h>

#include "descriptors.h"
#include "open_fault.h"
#include "scan_watch.h"

namespace sim {

namespace {
std::string hex_of(const Bytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF"; // umockdev rejects lower case
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

void check(gboolean ok, GError *error, const char *what)
{
    if (!ok) {
        std::string message = std::string(what) + ": " + (error ? error->message : "failed");
        if (error)
            g_error_free(error);
        throw std::runtime_error(message);
    }
}

struct PendingUrb {
    UMockdevIoctlClient *client;
    UMockdevIoctlData *urb;
    UMockdevIoctlData *buffer;
    bool complete = false;

    usbdevfs_urb *fields() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
};
} // namespace

struct Cabinet::Slot {
    explicit Slot(std::unique_ptr<Board> board) : board(std::move(board)) {}

    std::unique_ptr<Board> board;
    unsigned devnum = 0;
    std::string sysfs_path;
    std::string node;
    // Attached once and kept for the life of the testbed: detaching it while
    // the library still has the node open makes the preload abort. The
    // nodes of earlier addresses keep theirs (retired).
    UMockdevIoctlBase *handler = nullptr;
    std::vector<UMockdevIoctlBase *> retired;
    bool plugged = false;
    // What the node showed when last added: a board that has become another
    // comes back under a new address, as a real bus numbers a new device.
    std::optional<std::pair<UsbIds, Bytes>> shown;

    std::mutex mutex; // guards what follows; the handler runs on umockdev's thread
    bool gone = false;
    // Counts the unplugs. Each client is stamped with the count at its open;
    // as on a real bus, a replug serves only the opens made after it.
    unsigned plug_generation = 1;
    std::list<PendingUrb> urbs;

    gboolean handle(UMockdevIoctlClient *client);
    bool try_complete(PendingUrb &pending);
    void connected(UMockdevIoctlClient *client);
    bool stale_locked(UMockdevIoctlClient *client);
    void vanished(UMockdevIoctlClient *client);
    void pull();
};

namespace {
template <typename T>
T *resolve(UMockdevIoctlData *data, std::size_t size, UMockdevIoctlData **holder)
{
    *holder = umockdev_ioctl_data_resolve(data, 0, size, nullptr);
    return *holder ? reinterpret_cast<T *>((*holder)->data) : nullptr;
}

gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer slot)
{
    return static_cast<Cabinet::Slot *>(slot)->handle(client);
}

void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer slot)
{
    static_cast<Cabinet::Slot *>(slot)->connected(client);
}

void on_client_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer slot)
{
    static_cast<Cabinet::Slot *>(slot)->vanished(client);
}

void release(PendingUrb &pending)
{
    g_object_unref(pending.buffer);
    g_object_unref(pending.urb);
    g_object_unref(pending.client);
}

// The stamp lives on the client object itself, so a client that umockdev
// frees takes it along even when it does not announce that it vanished.
constexpr const char *generation_key = "kivio-sim-plug-generation";

// Device numbers of bus 1 for the whole process, each handed out once, as a
// real bus numbers every device it sees anew (up to 127, then it starts over):
// libusb keeps what it read of a device by its number, so a board in a later
// cabinet on a number used before would show the earlier board's descriptors.
// 1 is the root hub's.
unsigned next_devnum()
{
    static std::atomic<unsigned> handed_out{0};
    return 2 + handed_out.fetch_add(1) % 126;
}
} // namespace

bool Cabinet::Slot::try_complete(PendingUrb &pending)
{
    if (pending.complete)
        return true;
    usbdevfs_urb *urb = pending.fields();
    auto data = board->take_in(urb->endpoint, static_cast<std::size_t>(urb->buffer_length));
    if (!data)
        return false;
    // Never more than the buffer holds; the length may claim more (a board
    // told to over-report).
    const std::size_t landed = std::min(data->size(), static_cast<std::size_t>(urb->buffer_length));
    if (landed != 0)
        std::memcpy(pending.buffer->data, data->data(), landed);
    urb->actual_length = static_cast<int>(data->size());
    urb->status = 0;
    pending.complete = true;
    return true;
}

void Cabinet::Slot::connected(UMockdevIoctlClient *client)
{
    std::lock_guard lock(mutex);
    stale_locked(client);
}

// Stamps a client when first seen; true when its open predates the last unplug.
bool Cabinet::Slot::stale_locked(UMockdevIoctlClient *client)
{
    unsigned stamp = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(client), generation_key));
    if (stamp == 0) {
        // First seen while unplugged: its open raced the unplug, so it
        // belongs to the plug that ended.
        stamp = gone ? plug_generation - 1 : plug_generation;
        g_object_set_data(G_OBJECT(client), generation_key, GUINT_TO_POINTER(stamp));
    }
    return stamp != plug_generation;
}

void Cabinet::Slot::vanished(UMockdevIoctlClient *client)
{
    std::lock_guard lock(mutex);
    for (auto it = urbs.begin(); it != urbs.end();) {
        if (it->client == client) {
            release(*it);
            it = urbs.erase(it);
        } else {
            ++it;
        }
    }
}

// The unplug as the handler sees it: every URB in flight is forgotten (never
// completed into memory its thread has left), and every client that had the
// node open gets ENODEV from now on, also after a replug.
void Cabinet::Slot::pull()
{
    std::lock_guard lock(mutex);
    gone = true;
    ++plug_generation;
    for (PendingUrb &pending : urbs)
        release(pending);
    urbs.clear();
}

gboolean Cabinet::Slot::handle(UMockdevIoctlClient *client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *holder = nullptr;
    long result = 0;
    int error = 0;

    std::unique_lock lock(mutex);
    if (stale_locked(client) || gone) {
        lock.unlock();
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }

    switch (request) {
    case USBDEVFS_CONNECTINFO:
        if (auto *info = resolve<usbdevfs_connectinfo>(arg, sizeof(usbdevfs_connectinfo), &holder)) {
            info->devnum = devnum;
            info->slow = 0;
        }
        break;
    case USBDEVFS_SETCONFIGURATION:
        if (auto *value = resolve<unsigned>(arg, sizeof(unsigned), &holder)) {
            error = board->on_set_configuration(*value);
        }
        break;
    case USBDEVFS_CLAIMINTERFACE:
        if (auto *value = resolve<unsigned>(arg, sizeof(unsigned), &holder)) {
            error = board->on_claim_interface(*value);
        }
        break;
    case USBDEVFS_RELEASEINTERFACE:
        if (auto *value = resolve<unsigned>(arg, sizeof(unsigned), &holder))
            board->on_release_interface(*value);
        break;
    case USBDEVFS_SETINTERFACE:
        if (auto *value = resolve<usbdevfs_setinterface>(arg, sizeof(usbdevfs_setinterface), &holder))
            error = board->on_set_interface(value->interface, value->altsetting);
        break;
    case USBDEVFS_RESET:
        error = board->on_reset();
        break;
    case USBDEVFS_SUBMITURB: {
        auto *urb = resolve<usbdevfs_urb>(arg, sizeof(usbdevfs_urb), &holder);
        if (urb == nullptr || urb->buffer_length < 0) {
            error = EINVAL;
            break;
        }
        UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(holder, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb->buffer_length), nullptr);
        if (buffer == nullptr) {
            error = EFAULT;
            break;
        }
        // A board may fail the transfer at once, as usbfs does for a device
        // that has gone.
        long taken = 0;
        if ((urb->endpoint & 0x80) == 0) {
            taken = board->on_out_transfer(urb->endpoint, Bytes(buffer->data, buffer->data + urb->buffer_length));
            if (taken < 0)
                error = static_cast<int>(-taken);
        } else {
            error = board->on_in_started(urb->endpoint);
        }
        if (error != 0) {
            g_object_unref(buffer);
            break;
        }
        // The client is held too, so that its address is not reused while
        // this URB waits.
        PendingUrb pending{static_cast<UMockdevIoctlClient *>(g_object_ref(client)),
                           static_cast<UMockdevIoctlData *>(g_object_ref(holder)), buffer};
        if ((urb->endpoint & 0x80) == 0) {
            urb->actual_length = static_cast<int>(taken);
            urb->status = 0;
            pending.complete = true;
        }
        urbs.push_back(pending);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        auto found = urbs.end();
        for (auto it = urbs.begin(); it != urbs.end(); ++it) {
            if (it->client == client && try_complete(*it)) {
                found = it;
                break;
            }
        }
        if (found == urbs.end()) {
            lock.unlock();
            // A real usbfs node would park the caller briefly; without it
            // libusb spins on this request for the whole of its time-out.
            g_usleep(1000);
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData *slot_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
        if (slot_data != nullptr) {
            umockdev_ioctl_data_set_ptr(slot_data, 0, found->urb);
            g_object_unref(slot_data);
        }
        release(*found);
        urbs.erase(found);
        break;
    }
    case USBDEVFS_DISCARDURB: {
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        error = EINVAL;
        for (PendingUrb &pending : urbs) {
            if (pending.client == client && pending.urb->client_addr == address && !pending.complete) {
                pending.fields()->status = -ENOENT;
                pending.fields()->actual_length = 0;
                pending.complete = true;
                error = 0;
                break;
            }
        }
        break;
    }
    case USBDEVFS_IOCTL:
        error = ENOSYS;
        break;
    default:
        error = ENOTTY;
        break;
    }
    lock.unlock();
    if (holder != nullptr)
        g_object_unref(holder);
    if (error != 0)
        result = -1;
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

Cabinet::Cabinet(Bus bus) : testbed_(umockdev_testbed_new())
{
    if (!umockdev_in_mock_environment())
        throw std::runtime_error("the simulated cabinet needs libumockdev-preload.so.0 in LD_PRELOAD");
    if (bus == Bus::None)
        return;
    const std::string hub = "P: /devices/pci0000:00/usb1\n"
                            "N: bus/usb/001/001=" +
                            hex_of(root_hub_contents()) +
                            "\n"
                            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/001\n"
                            "E: BUSNUM=001\nE: DEVNUM=001\n"
                            "A: idVendor=1d6b\nA: idProduct=0002\nA: busnum=1\nA: devnum=1\nA: dev=189:0\n";
    GError *error = nullptr;
    check(umockdev_testbed_add_from_string(testbed_, hub.c_str(), &error), error, "adding the root hub");
    scan_watch_register(this);
}

Cabinet::~Cabinet()
{
    scan_watch_unregister(this);
    for (auto &slot : slots_) {
        if (slot->plugged)
            unplug(*slot->board);
    }
    // The testbed goes first and takes its attachments with it.
    g_object_unref(testbed_);
    for (auto &slot : slots_) {
        g_object_unref(slot->handler);
        for (UMockdevIoctlBase *handler : slot->retired)
            g_object_unref(handler);
    }
}

Board &Cabinet::plug(const BoardConfig &config) { return plug(std::make_unique<Board>(config)); }

Board &Cabinet::plug(std::unique_ptr<Board> board)
{
    std::lock_guard plugging(plug_mutex_);
    auto slot = std::make_unique<Slot>(std::move(board));
    slot->sysfs_path = "/devices/pci0000:00/usb1/1-" + std::to_string(slots_.size() + 1);
    slots_.push_back(std::move(slot));
    Slot &added = *slots_.back();
    attach(added);
    add_node(added);
    return *added.board;
}

// Gives the slot's board a new address on the bus, and its node a handler.
void Cabinet::attach(Slot &slot)
{
    if (slot.handler != nullptr)
        slot.retired.push_back(slot.handler);
    slot.devnum = next_devnum();
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", slot.devnum);
    slot.node = node;
    slot.handler = umockdev_ioctl_base_new();
    g_signal_connect(slot.handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), &slot);
    g_signal_connect(slot.handler, "client-connected", G_CALLBACK(on_client_connected), &slot);
    g_signal_connect(slot.handler, "client-vanished", G_CALLBACK(on_client_vanished), &slot);
    GError *error = nullptr;
    check(umockdev_testbed_attach_ioctl(testbed_, slot.node.c_str(), slot.handler, &error), error,
          "attaching the board");
}

// Whether the board is another than its node last showed.
bool Cabinet::became_another(const Slot &slot) const
{
    if (!slot.shown)
        return false;
    const UsbIds ids = slot.board->ids();
    return ids.vendor != slot.shown->first.vendor || ids.product != slot.shown->first.product ||
           slot.board->descriptors() != slot.shown->second;
}

void Cabinet::add_node(Slot &slot)
{
    // libusb keeps what it read of a device by its address: another board
    // needs another one.
    if (became_another(slot))
        attach(slot);
    const UsbIds ids = slot.board->ids();
    const Bytes descriptors = slot.board->descriptors();
    slot.shown.emplace(ids, descriptors);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s=%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03u\nA: idVendor=%04x\nA: idProduct=%04x\n"
                  "A: busnum=1\nA: devnum=%u\nA: dev=189:%u\n",
                  slot.sysfs_path.c_str(), slot.node.c_str() + 5, hex_of(descriptors).c_str(), slot.node.c_str(),
                  slot.devnum, ids.vendor, ids.product, slot.devnum, slot.devnum - 1);

    {
        std::lock_guard lock(slot.mutex);
        slot.gone = false;
    }
    GError *error = nullptr;
    check(umockdev_testbed_add_from_string(testbed_, text, &error), error, "adding the board");
    open_fault_register(slot.node.c_str(), slot.board.get());
    slot.plugged = true;
}

void Cabinet::unplug(Board &board)
{
    std::lock_guard plugging(plug_mutex_);
    for (auto &slot : slots_) {
        if (slot->board.get() == &board && slot->plugged)
            remove_node(*slot);
    }
}

void Cabinet::remove_node(Slot &slot)
{
    slot.pull();
    open_fault_unregister(slot.node.c_str());
    umockdev_testbed_remove_device(testbed_, ("/sys" + slot.sysfs_path).c_str());
    slot.plugged = false;
}

void Cabinet::replug(Board &board)
{
    std::lock_guard plugging(plug_mutex_);
    for (auto &slot : slots_) {
        if (slot->board.get() == &board && !slot->plugged)
            add_node(*slot);
    }
}

void Cabinet::bus_scan_begins()
{
    std::lock_guard plugging(plug_mutex_);
    for (auto &slot : slots_) {
        const std::optional<bool> wanted = slot->board->on_bus_scan();
        if (wanted && *wanted && !slot->plugged) {
            add_node(*slot);
        } else if (wanted && !*wanted && slot->plugged) {
            remove_node(*slot);
        } else if (wanted.value_or(true) && slot->plugged && became_another(*slot)) {
            // Another board in its place: the bus sees the one go and the
            // other come.
            remove_node(*slot);
            add_node(*slot);
        }
    }
}

std::vector<Board *> Cabinet::boards() const
{
    std::vector<Board *> all;
    for (const auto &slot : slots_)
        all.push_back(slot->board.get());
    return all;
}

} // namespace sim

// Every program that simulates a cabinet gets these under TSan.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
    return sim::tsan_suppressions;
}
