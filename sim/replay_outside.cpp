#include "replay_outside.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/locks.h"
#include "base/outside.h"

namespace sim {

namespace {
OrderedReplay *replay = nullptr;
const OutsideOps *below = nullptr;

// The board as libusb lists it: one bus with the board on it while the
// capture's last walk of the list found it.
struct usb_config_descriptor config_of_board {};
struct usb_device board_device {};
struct usb_bus board_bus {};
bool board_listed = false;
// What usb_open hands out: nothing reads behind it but the replay.
alignas(16) unsigned char handle_storage[64];

usb_dev_handle *board_handle() { return reinterpret_cast<usb_dev_handle *>(handle_storage); }

void list_board(const UsbOp &walk)
{
    board_listed = walk.found;
    board_bus.devices = walk.found ? &board_device : nullptr;
    if (!walk.found)
        return;
    board_device.descriptor.idVendor = static_cast<std::uint16_t>(walk.value >> 16);
    board_device.descriptor.idProduct = static_cast<std::uint16_t>(walk.value & 0xFFFF);
    for (const UsbOp::Seen &seen : walk.seen) {
        if (seen.vendor == board_device.descriptor.idVendor && seen.product == board_device.descriptor.idProduct) {
            board_bus.location = seen.bus;
            board_device.devnum = seen.address;
            break;
        }
    }
    board_device.bus = &board_bus;
    board_device.config = &config_of_board;
}

// The configuration the library will set and the interfaces it will
// claim, read from the board once a walk of the list has found it: as the
// capture shows them in the session the walk begins.
void configure_board(const OrderedReplay::BoardConfiguration &board)
{
    config_of_board.bConfigurationValue = static_cast<std::uint8_t>(board.configuration);
    config_of_board.bNumInterfaces = static_cast<std::uint8_t>(board.interfaces);
}

// The answer, as it goes back to the library.
template <typename T>
T settled(T answer)
{
    return answer;
}

// Running free after a divergence, the board is gone.
constexpr int gone = -ENODEV;

int result_of(const UsbOp *op) { return op != nullptr ? op->raw_result : gone; }

void usb_init() { settled(replay->usb(UsbOp::Kind::Init, "usb_init")); }
int usb_find_busses() { return settled(result_of(replay->usb(UsbOp::Kind::FindBusses, "usb_find_busses"))); }
int usb_find_devices() { return settled(result_of(replay->usb(UsbOp::Kind::Scan, "usb_find_devices"))); }
struct usb_bus *usb_get_busses() { return &board_bus; }

struct usb_device *usb_find_device(unsigned vendor_id, unsigned product_id)
{
    const UsbOp *walk = replay->control(UsbOp::Kind::Walk, vendor_id << 16 | product_id, "walk of the device list");
    if (walk != nullptr) {
        list_board(*walk);
        if (walk->found)
            configure_board(replay->board_configuration());
    } else {
        board_listed = false, board_bus.devices = nullptr;
    }
    return settled(board_listed ? &board_device : nullptr);
}

usb_dev_handle *usb_open(struct usb_device *)
{
    const UsbOp *op = replay->usb(UsbOp::Kind::Open, "usb_open");
    return settled(op != nullptr && op->raw_result == 1 ? board_handle() : nullptr);
}

int usb_set_configuration(usb_dev_handle *, int configuration)
{
    return settled(result_of(
        replay->control(UsbOp::Kind::SetConfiguration, static_cast<unsigned>(configuration), "set configuration")));
}

int usb_claim_interface(usb_dev_handle *, int interface)
{
    return settled(
        result_of(replay->control(UsbOp::Kind::ClaimInterface, static_cast<unsigned>(interface), "claim interface")));
}

int usb_set_altinterface(usb_dev_handle *, int alternate)
{
    return settled(result_of(
        replay->control(UsbOp::Kind::SetInterface, static_cast<unsigned>(alternate), "set alternate setting")));
}

int usb_reset(usb_dev_handle *) { return settled(result_of(replay->usb(UsbOp::Kind::Reset, "reset"))); }
int usb_close(usb_dev_handle *) { return settled(result_of(replay->usb(UsbOp::Kind::Close, "close"))); }

int read_in(UsbOp::Kind kind, int endpoint, char *bytes, int size)
{
    const UsbOp *op = replay->transfer(kind, static_cast<std::uint8_t>(endpoint), nullptr, 0);
    if (op == nullptr)
        return settled(gone);
    const std::size_t got = std::min(op->data.size(), static_cast<std::size_t>(std::max(size, 0)));
    if (got > 0)
        std::memcpy(bytes, op->data.data(), got);
    return settled(op->raw_result);
}

constexpr decltype(OutsideOps::usb_bulk_write) usb_bulk_write = [](usb_dev_handle *, int endpoint, auto bytes, int size,
                                                                   int) {
    const UsbOp *op =
        replay->transfer(UsbOp::Kind::BulkOut, static_cast<std::uint8_t>(endpoint),
                         reinterpret_cast<const std::uint8_t *>(bytes), static_cast<std::size_t>(std::max(size, 0)));
    return settled(op != nullptr ? op->raw_result : gone);
};
constexpr decltype(OutsideOps::usb_bulk_read) usb_bulk_read = [](usb_dev_handle *, int endpoint, auto bytes, int size,
                                                                 int) {
    return read_in(UsbOp::Kind::BulkIn, endpoint, bytes, size);
};
constexpr decltype(OutsideOps::usb_interrupt_read) usb_interrupt_read = [](usb_dev_handle *, int endpoint, auto bytes,
                                                                           int size, int) {
    return read_in(UsbOp::Kind::InterruptIn, endpoint, bytes, size);
};

char replayed_error[] = "replayed: the capture holds no text of libusb's";
char *usb_strerror() { return replayed_error; }

// The port's state as the recorded operations left it.
bool port_open = false;

// A recorded failure is thrown again, with its text: the library logs it.
void throw_if_failed(const SerialOp *op)
{
    if (op != nullptr && op->kind == SerialOp::Kind::Failure)
        throw std::runtime_error(op->text);
}

template <typename T>
T serial_settled(const SerialOp *op, T answer)
{
    throw_if_failed(op);
    return settled(answer);
}

bool serial_is_open(const SerialPort &) { return port_open; }

void serial_change_port(const SerialPort &)
{
    serial_settled(replay->serial(SerialOp::Kind::ChangePort, nullptr, 0, "serial change port"), 0);
}

void serial_set_baud(const SerialPort &, std::uint32_t)
{
    serial_settled(replay->serial(SerialOp::Kind::SetBaud, nullptr, 0, "serial set baud"), 0);
}

void serial_set_timeouts(const SerialPort &, const serial::PortTimeouts &)
{
    serial_settled(replay->serial(SerialOp::Kind::SetTimeouts, nullptr, 0, "serial set time-outs"), 0);
}

void serial_open(const SerialPort &)
{
    const SerialOp *op = replay->serial(SerialOp::Kind::Open, nullptr, 0, "serial open");
    if (op != nullptr && op->kind == SerialOp::Kind::Open)
        port_open = op->result == 1;
    serial_settled(op, 0);
}

void serial_close(const SerialPort &)
{
    const SerialOp *op = replay->serial(SerialOp::Kind::Close, nullptr, 0, "serial close");
    port_open = false;
    serial_settled(op, 0);
}

std::uint32_t serial_write(const SerialPort &, const std::uint8_t *data, std::size_t size)
{
    const SerialOp *op = replay->serial(SerialOp::Kind::Write, data, size, "serial write");
    const auto written = op != nullptr ? static_cast<std::uint32_t>(std::max(op->result, 0)) : 0u;
    return serial_settled(op, written);
}

std::uint32_t serial_read(const SerialPort &, std::uint8_t *buffer, std::size_t size)
{
    const SerialOp *op = replay->serial(SerialOp::Kind::Read, nullptr, 0, "serial read");
    std::uint32_t got = 0;
    if (op != nullptr && op->kind == SerialOp::Kind::Read) {
        got = static_cast<std::uint32_t>(std::min(op->data.size(), size));
        if (got > 0)
            std::memcpy(buffer, op->data.data(), got);
        got = static_cast<std::uint32_t>(std::max(op->result, 0));
    }
    return serial_settled(op, got);
}

void pause(std::uint8_t site, DWORD ms) { replay->pause(site, ms); }

// A wait for another thread takes real time, a little: the thread it waits
// for runs meanwhile.
void nap(DWORD) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// The locks: the replay says who takes a lock that is held when it comes
// free (the thread whose next record comes first); the lock itself is then
// free, and entering it never blocks.
// The lock as the capture numbers it.
std::uint8_t lock_number(const CRITICAL_SECTION *section)
{
    if (section == &lamp_lock)
        return capture_format::pause::lamp_lock;
    if (section == &pad_lock)
        return capture_format::pause::pad_lock;
    if (section == &extio_lock)
        return capture_format::pause::extio_lock;
    if (section == &exchange_lock)
        return capture_format::pause::exchange_lock;
    if (section == &override_lock)
        return capture_format::pause::override_lock;
    return 0;
}

void enter_section(CRITICAL_SECTION *section)
{
    replay->acquire(section, lock_number(section), true);
    EnterCriticalSection(section);
}

bool try_enter_section(CRITICAL_SECTION *section)
{
    if (!replay->acquire(section, lock_number(section), false))
        return false;
    if (TryEnterCriticalSection(section) != 0)
        return true;
    replay->release(section);
    return false;
}

void leave_section(CRITICAL_SECTION *section)
{
    LeaveCriticalSection(section);
    replay->release(section);
}

constinit const OutsideOps replay_outside = {
    usb_init,
    usb_find_busses,
    usb_find_devices,
    usb_get_busses,
    usb_find_device,
    usb_open,
    usb_set_configuration,
    usb_claim_interface,
    usb_set_altinterface,
    usb_reset,
    usb_close,
    usb_bulk_write,
    usb_bulk_read,
    usb_interrupt_read,
    usb_strerror,
    serial_is_open,
    serial_change_port,
    serial_set_baud,
    serial_set_timeouts,
    serial_open,
    serial_close,
    serial_write,
    serial_read,
    pause,
    nap,
    enter_section,
    try_enter_section,
    leave_section,
};
} // namespace

ReplayOutside::ReplayOutside(OrderedReplay &ordered)
{
    if (replay != nullptr)
        throw std::logic_error("one replay serves the library at a time");
    replay = &ordered;
    board_listed = false;
    board_bus = {};
    board_device = {};
    port_open = false;
    configure_board({});
    below = use_outside(&replay_outside);
}

ReplayOutside::~ReplayOutside()
{
    use_outside(below);
    replay = nullptr;
}

} // namespace sim
