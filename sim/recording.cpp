#include "recording.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "board.h"
#include "format/capture_format.h"
#include "record_stream.h"

namespace sim {

const char *name_of(UsbOp::Kind kind)
{
    switch (kind) {
    case UsbOp::Kind::Scan:
        return "bus scan";
    case UsbOp::Kind::Open:
        return "open";
    case UsbOp::Kind::Init:
        return "usb_init";
    case UsbOp::Kind::FindBusses:
        return "usb_find_busses";
    case UsbOp::Kind::Walk:
        return "walk of the device list";
    case UsbOp::Kind::Close:
        return "close";
    case UsbOp::Kind::SetConfiguration:
        return "set configuration";
    case UsbOp::Kind::ClaimInterface:
        return "claim interface";
    case UsbOp::Kind::SetInterface:
        return "set alternate setting";
    case UsbOp::Kind::Reset:
        return "reset";
    case UsbOp::Kind::BulkOut:
        return "bulk OUT";
    case UsbOp::Kind::BulkIn:
        return "bulk IN";
    case UsbOp::Kind::InterruptIn:
        return "interrupt IN";
    }
    return "?";
}

const char *name_of(HostCall::Kind kind)
{
    switch (kind) {
    case HostCall::Kind::SetLoggers:
        return "kiv_io_set_loggers";
    case HostCall::Kind::Init:
        return "kiv_io_init";
    case HostCall::Kind::ReadPad:
        return "kiv_io_read_pad";
    case HostCall::Kind::SetLightsP3io:
        return "kiv_io_set_lights_p3io";
    case HostCall::Kind::SetLightsExtio:
        return "kiv_io_set_lights_extio";
    case HostCall::Kind::Fini:
        return "kiv_io_fini";
    }
    return "?";
}

std::string hex_of(const RecordBytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

namespace {

std::uint16_t le16(const RecordBytes &b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::uint32_t le32(const RecordBytes &b, std::size_t at)
{
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

std::uint64_t le64(const RecordBytes &b, std::size_t at) { return std::uint64_t{le32(b, at + 4)} << 32 | le32(b, at); }

// One USB transfer of a bus capture, its submission and completion joined.
struct BusTransfer {
    std::uint64_t id = 0;     // the URB's or IRP's: its two halves share it
    std::uint32_t device = 0; // bus << 16 | address
    std::uint8_t endpoint = 0;
    enum class Type { Isochronous, Interrupt, Control, Bulk } type = Type::Bulk;
    std::optional<std::array<std::uint8_t, 8>> setup;
    RecordBytes data; // OUT: from the submission; IN: from the completion
    UsbResult result;
    std::size_t record = 0; // the packet that holds the data (or the result)
    std::int64_t time_us = 0;
    bool completed = false;
};

// A time stamp since the capture's first: stamps come from the file as they
// are, anywhere in the 64-bit range, so the difference saturates.
std::int64_t since(std::int64_t time, std::int64_t origin)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(time, origin, &difference))
        return time < origin ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return difference;
}

constexpr bool is_in(std::uint8_t endpoint) { return (endpoint & 0x80) != 0; }

// The board's endpoints: bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83.
bool board_endpoint(std::uint8_t endpoint) { return endpoint == 0x81 || endpoint == 0x02 || endpoint == 0x83; }

// The ids of a model of the library's table.
bool ids_of_a_model(std::uint16_t vendor, std::uint16_t product) { return model_with({vendor, product}).has_value(); }

// Where a decoder hands its records on, in the order of the file. The last
// `held` of them wait for a later record that decides them.
struct Output {
    std::deque<RecordItem> items;
    std::size_t held = 0;
    RecordSummary &summary;
    std::size_t ready() const { return items.size() - held; }
    void push(RecordItem item) { items.push_back(std::move(item)); }
};

// ------------------------------------------------------------ the bus
//
// The transfers of a capture of the bus, their two halves joined, handed on
// in the order of their submissions. A transfer is handed on once it lies
// this far behind the newest, or at the end: by then the capture has shown
// which devices are the board's, and the memory held is bounded.
constexpr std::size_t bus_lag = 65536;

class BusDecoder {
public:
    BusDecoder(Output &out, std::size_t interface) : out_(out), interface_(interface) {}
    virtual ~BusDecoder() = default;
    std::size_t interface() const { return interface_; }
    virtual void packet(const CapturePacket &packet, std::int64_t origin) = 0;
    // The capture ended: what is left is handed on as the whole capture shows it.
    void end()
    {
        while (!queue_.empty())
            hand_on_front();
    }

protected:
    void submit(BusTransfer t)
    {
        if (t.type != BusTransfer::Type::Control && board_endpoint(t.endpoint))
            add_to_board(t.device);
        open_[t.id].push_back(first_ + queue_.size());
        queue_.push_back(std::move(t));
        while (queue_.size() > bus_lag)
            hand_on_front();
    }
    // The oldest open transfer of this id; null (counted) when none is open:
    // its submission came before the capture began.
    BusTransfer *complete(std::uint64_t id)
    {
        auto it = open_.find(id);
        if (it == open_.end() || it->second.empty()) {
            ++out_.summary.unpaired;
            return nullptr;
        }
        BusTransfer &t = queue_[it->second.front() - first_];
        it->second.pop_front();
        if (it->second.empty())
            open_.erase(it);
        t.completed = true;
        return &t;
    }
    BusTransfer *newest_open(std::uint64_t id)
    {
        auto it = open_.find(id);
        return it == open_.end() || it->second.empty() ? nullptr : &queue_[it->second.back() - first_];
    }
    // A completed control transfer may show the device's descriptors.
    void described(const BusTransfer &t)
    {
        if (t.type != BusTransfer::Type::Control || !t.setup || t.result.kind != UsbResult::Kind::Done)
            return;
        const auto &s = *t.setup;
        if (s[0] == 0x80 && s[1] == 6 && s[3] == 1 && t.data.size() >= 18) {
            device_descriptor_[t.device] = RecordBytes(t.data.begin(), t.data.begin() + 18);
            if (ids_of_a_model(le16(t.data, 8), le16(t.data, 10)))
                add_to_board(t.device);
            identify();
        } else if (s[0] == 0x80 && s[1] == 6 && s[3] == 2 && t.data.size() >= 4 && t.data.size() >= le16(t.data, 2)) {
            configuration_[t.device] = RecordBytes(t.data.begin(), t.data.begin() + le16(t.data, 2));
            identify();
        }
    }
    Output &out_;

private:
    void add_to_board(std::uint32_t device)
    {
        if (board_.insert(device).second)
            identify();
    }
    // The board's ids and descriptors: those of its first device that shows them.
    void identify()
    {
        for (std::uint32_t device : board_) {
            auto d = device_descriptor_.find(device);
            if (d == device_descriptor_.end())
                continue;
            out_.summary.vendor = le16(d->second, 8);
            out_.summary.product = le16(d->second, 10);
            auto c = configuration_.find(device);
            if (c != configuration_.end()) {
                RecordBytes whole = d->second;
                whole.insert(whole.end(), c->second.begin(), c->second.end());
                out_.summary.descriptors = whole;
            }
            break;
        }
    }
    void hand_on_front()
    {
        BusTransfer t = std::move(queue_.front());
        queue_.pop_front();
        ++first_;
        if (!t.completed) {
            // Its completion came after the capture ended, or never.
            ++out_.summary.unpaired;
            auto it = open_.find(t.id);
            if (it != open_.end() && !it->second.empty() && it->second.front() == first_ - 1) {
                it->second.pop_front();
                if (it->second.empty())
                    open_.erase(it);
            }
            return;
        }
        if (board_.count(t.device) == 0)
            return;
        UsbOp op;
        op.record = t.record;
        op.time_us = t.time_us;
        op.endpoint = t.endpoint;
        op.result = t.result;
        op.data = std::move(t.data);
        if (t.type == BusTransfer::Type::Control) {
            if (!t.setup)
                return;
            const auto &s = *t.setup;
            if (s[0] == 0x00 && s[1] == 9) {
                op.kind = UsbOp::Kind::SetConfiguration;
                op.value = s[2];
            } else if (s[0] == 0x01 && s[1] == 11) {
                op.kind = UsbOp::Kind::SetInterface;
                op.value = s[2];
            } else {
                return; // descriptors and the rest: the kernel's, not the library's
            }
            op.data.clear();
        } else if (t.endpoint == 0x02 && t.type == BusTransfer::Type::Bulk) {
            op.kind = UsbOp::Kind::BulkOut;
            if (!write_said_ && out_.summary.source == RecordSummary::Source::Usbpcap) {
                out_.summary.unshown.insert(out_.summary.unshown.begin(),
                                            "USBPcap gives a write's completion no count: a short write replays as "
                                            "a whole one");
                write_said_ = true;
            }
        } else if (t.endpoint == 0x81 && t.type == BusTransfer::Type::Bulk) {
            op.kind = UsbOp::Kind::BulkIn;
        } else if (t.endpoint == 0x83 && t.type == BusTransfer::Type::Interrupt) {
            op.kind = UsbOp::Kind::InterruptIn;
        } else {
            return;
        }
        if (last_device_ && *last_device_ != t.device)
            ++session_;
        if (!last_device_ || *last_device_ != t.device)
            out_.summary.session_boards.push_back(shown(t.device));
        last_device_ = t.device;
        op.session = session_;
        out_.push(std::move(op));
    }
    // What a device's descriptors show of the board, for its session.
    SessionBoard shown(std::uint32_t device) const
    {
        SessionBoard seen;
        if (auto d = device_descriptor_.find(device); d != device_descriptor_.end()) {
            seen.vendor = le16(d->second, 8);
            seen.product = le16(d->second, 10);
            if (auto c = configuration_.find(device); c != configuration_.end()) {
                seen.descriptors = d->second;
                seen.descriptors->insert(seen.descriptors->end(), c->second.begin(), c->second.end());
            }
        }
        return seen;
    }

    const std::size_t interface_;
    std::deque<BusTransfer> queue_; // in the order of submission
    std::size_t first_ = 0;         // the number of queue_.front() among all submissions
    std::unordered_map<std::uint64_t, std::deque<std::size_t>> open_; // id -> submissions not yet completed
    // The board's devices: those with traffic on its endpoints, or with its
    // ids in a device descriptor. A replug gives it a new address.
    std::set<std::uint32_t> board_;
    std::map<std::uint32_t, RecordBytes> device_descriptor_, configuration_;
    std::optional<std::uint32_t> last_device_;
    unsigned session_ = 0;
    bool write_said_ = false;
};

// --------------------------------------------------------------- usbmon
//
// Each packet: a 64-byte header in the host's byte order (little-endian
// here), then len_cap bytes of data.
//
//   0 id (the URB's address)   8 type 'S' 'C' 'E'   9 transfer type (0 iso,
//   1 interrupt, 2 control, 3 bulk)   10 endpoint (bit 7: IN)   11 address
//   12 bus (16 bits)   14 setup flag (0: setup present)   15 data flag
//   16 seconds (64)   24 microseconds (32)   28 status (32, -errno)
//   32 length (32)   36 captured length (32)   40 setup packet (8)
//   48 interval   52 start frame   56 transfer flags   60 descriptors
// usbmon's status is a Linux errno, wherever the capture is read.
constexpr std::int32_t linux_enoent = 2, linux_enodev = 19, linux_eproto = 71, linux_econnreset = 104,
                       linux_eshutdown = 108;


class UsbmonDecoder : public BusDecoder {
public:
    using BusDecoder::BusDecoder;
    void packet(const CapturePacket &packet, std::int64_t origin) override
    {
        const RecordBytes &b = packet.data;
        if (b.size() < 64)
            throw CaptureError("usbmon packet " + std::to_string(packet.number) + " shorter than its header");
        const std::uint64_t id = le64(b, 0);
        const char type = static_cast<char>(b[8]);
        const std::uint8_t transfer_type = b[9];
        const std::uint8_t endpoint = b[10];
        const std::uint32_t device = std::uint32_t{le16(b, 12)} << 16 | b[11];
        const auto status = static_cast<std::int32_t>(le32(b, 28));
        const std::uint32_t length = le32(b, 32);
        const std::uint32_t captured = std::min<std::uint32_t>(le32(b, 36), static_cast<std::uint32_t>(b.size() - 64));
        if (transfer_type == 0)
            return; // isochronous: no board uses it
        RecordBytes data(b.begin() + 64, b.begin() + 64 + captured);

        if (type == 'S') {
            BusTransfer t;
            t.id = id;
            t.device = device;
            t.endpoint = endpoint;
            t.type = static_cast<BusTransfer::Type>(transfer_type);
            if (transfer_type == 2 && b[14] == 0) {
                std::array<std::uint8_t, 8> setup{};
                std::copy(b.begin() + 40, b.begin() + 48, setup.begin());
                t.setup = setup;
            }
            if (!is_in(endpoint))
                t.data = std::move(data);
            t.record = packet.number;
            t.time_us = since(packet.time_us, origin);
            submit(std::move(t));
            return;
        }
        if (type != 'C' && type != 'E')
            return;
        BusTransfer *t = complete(id);
        if (t == nullptr)
            return;
        if (type == 'E') {
            // Refused at submission: usbfs handed the error back at once.
            t->result = status == -linux_enodev ? UsbResult{UsbResult::Kind::Gone, 0, ENODEV}
                                                : UsbResult{UsbResult::Kind::Failed, 0, EIO};
            t->record = packet.number;
        } else if (status == -linux_enoent || status == -linux_econnreset) {
            // Unlinked: libusb takes a URB back only when its time-out ran out.
            t->result = {UsbResult::Kind::TimedOut, 0, ETIMEDOUT};
            t->record = packet.number;
        } else if (status == -linux_eshutdown || status == -linux_enodev || status == -linux_eproto) {
            t->result = {UsbResult::Kind::Gone, 0, ENODEV};
            t->record = packet.number;
            if (status != -linux_enodev && !error_code_said_) {
                out_.summary.unshown.push_back("usbmon's status " + std::to_string(status) + " (record " +
                                               std::to_string(packet.number) +
                                               ") replays as the board gone: what libusb 0.1 made of it is not in "
                                               "the capture");
                error_code_said_ = true;
            }
        } else {
            // libusb 0.1 hands back the length moved, whatever the status.
            t->result = {UsbResult::Kind::Done, static_cast<int>(length), 0};
            if (is_in(t->endpoint)) {
                t->data = std::move(data);
                t->record = packet.number;
            }
        }
        described(*t);
    }

private:
    bool error_code_said_ = false;
};

// -------------------------------------------------------------- USBPcap
//
// Each packet: a header of headerLen bytes (little-endian, packed), then
// dataLength bytes of data.
//
//   0 headerLen (16)   2 IRP id (64)   10 USBD status (32)   14 URB function (16)
//   16 info (bit 0: completion, on its way up from the device)   17 bus (16)
//   19 device address (16)   21 endpoint (bit 7: IN)   22 transfer type
//   (0 iso, 1 interrupt, 2 control, 3 bulk)   23 dataLength (32)
//   control transfers: 27 stage (0 setup, 1 data, 2 status, 3 complete)
constexpr std::uint32_t usbd_canceled = 0xC0010000; // a request taken back: libusb-win32's time-out
constexpr std::uint32_t usbd_timeout = 0xC0006000;
constexpr std::uint32_t usbd_device_gone = 0xC0007000;
constexpr std::uint32_t usbd_stall = 0xC0000004;

class UsbpcapDecoder : public BusDecoder {
public:
    using BusDecoder::BusDecoder;
    void packet(const CapturePacket &packet, std::int64_t origin) override
    {
        const RecordBytes &b = packet.data;
        if (b.size() < 27 || le16(b, 0) < 27 || le16(b, 0) > b.size())
            throw CaptureError("USBPcap packet " + std::to_string(packet.number) + " shorter than its header");
        const std::size_t header = le16(b, 0);
        const std::uint64_t irp = le64(b, 2);
        const std::uint32_t status = le32(b, 10);
        const bool completion = (b[16] & 0x01) != 0;
        const std::uint32_t device = std::uint32_t{le16(b, 17)} << 16 | le16(b, 19);
        const std::uint8_t endpoint = b[21];
        const std::uint8_t transfer_type = b[22];
        const std::uint32_t length =
            std::min<std::uint32_t>(le32(b, 23), static_cast<std::uint32_t>(b.size() - header));
        const std::uint8_t stage = transfer_type == 2 && header >= 28 ? b[27] : 0;
        if (transfer_type == 0 || transfer_type > 3)
            return;
        RecordBytes data(b.begin() + static_cast<std::ptrdiff_t>(header),
                         b.begin() + static_cast<std::ptrdiff_t>(header + length));

        if (!completion) {
            if (transfer_type == 2 && stage != 0) {
                // A data stage on the way down: the bytes of a control OUT.
                if (BusTransfer *open = newest_open(irp))
                    open->data = std::move(data);
                return;
            }
            BusTransfer t;
            t.id = irp;
            t.device = device;
            t.endpoint = endpoint;
            t.type = static_cast<BusTransfer::Type>(transfer_type);
            if (transfer_type == 2) {
                if (data.size() >= 8) {
                    std::array<std::uint8_t, 8> setup{};
                    std::copy(data.begin(), data.begin() + 8, setup.begin());
                    t.setup = setup;
                }
            } else if (!is_in(endpoint)) {
                t.data = std::move(data);
            }
            t.record = packet.number;
            t.time_us = since(packet.time_us, origin);
            submit(std::move(t));
            return;
        }
        BusTransfer *t = complete(irp);
        if (t == nullptr)
            return;
        const bool in =
            t->type == BusTransfer::Type::Control ? (t->setup && ((*t->setup)[0] & 0x80) != 0) : is_in(endpoint);
        if (status == usbd_canceled || status == usbd_timeout) {
            t->result = {UsbResult::Kind::TimedOut, 0, ETIMEDOUT};
            t->record = packet.number;
        } else if (status == usbd_device_gone) {
            t->result = {UsbResult::Kind::Gone, 0, ENODEV};
            t->record = packet.number;
        } else if (status == usbd_stall) {
            t->result = {UsbResult::Kind::Failed, 0, EPIPE};
            t->record = packet.number;
        } else if (status != 0) {
            t->result = {UsbResult::Kind::Failed, 0, EIO};
            t->record = packet.number;
        } else if (in) {
            t->data = std::move(data);
            t->result = {UsbResult::Kind::Done, static_cast<int>(t->data.size()), 0};
            t->record = packet.number;
        } else {
            // The completion of an OUT carries no count: all of it went.
            t->result = {UsbResult::Kind::Done, static_cast<int>(t->data.size()), 0};
        }
        described(*t);
    }
};

// ------------------------------------------------------------ kivio's own
//
// The layout is format/capture_format.h's (docs/capture.md). Interface 0
// ("usb") holds the board's transfers as USBPcap writes them; interface 1
// ("libusb") one record per libusb call with its exact result, which is what
// the replay answers from; a transfer's record names its bytes on interface
// 0 by IRP id.
namespace cf = capture_format;

struct KivioInterfaces {
    std::optional<std::size_t> at[cf::interface_count];
    bool is(std::size_t interface, cf::Interface which) const { return at[which] && *at[which] == interface; }
};

std::optional<KivioInterfaces> kivio_interfaces(const std::vector<CaptureInterface> &interfaces)
{
    KivioInterfaces found;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const CaptureInterface &interface = interfaces[i];
        for (std::size_t which = 0; which < cf::interface_count; ++which) {
            if (interface.name == cf::interfaces[which].name && interface.link_type == cf::interfaces[which].link_type)
                found.at[which] = i;
        }
    }
    if (!found.at[cf::libusb_interface])
        return std::nullopt;
    return found;
}

// A libusb result as the library saw it. The errno values are those of
// the platform that made the capture; libusb-win32 times out with -116.
UsbResult libusb_result(std::int32_t result)
{
    if (result >= 0)
        return {UsbResult::Kind::Done, result, 0};
    if (result == -19)
        return {UsbResult::Kind::Gone, 0, ENODEV};
    if (result == -110 || result == -116 || result == -138)
        return {UsbResult::Kind::TimedOut, 0, ETIMEDOUT};
    // The smallest int has no negation, and is no errno: an I/O error.
    if (result == std::numeric_limits<std::int32_t>::min())
        return {UsbResult::Kind::Failed, 0, EIO};
    return {UsbResult::Kind::Failed, 0, -result};
}

std::string text_at(const RecordBytes &b, std::size_t at, std::size_t length)
{
    if (at > b.size() || length > b.size() - at)
        return {};
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

std::optional<SerialOp::Kind> serial_kind(std::uint8_t kind)
{
    namespace s = cf::serial;
    switch (kind) {
    case s::change_port:
        return SerialOp::Kind::ChangePort;
    case s::set_baud:
        return SerialOp::Kind::SetBaud;
    case s::set_timeouts:
        return SerialOp::Kind::SetTimeouts;
    case s::open:
        return SerialOp::Kind::Open;
    case s::close:
        return SerialOp::Kind::Close;
    case s::write:
        return SerialOp::Kind::Write;
    case s::read:
        return SerialOp::Kind::Read;
    default:
        return std::nullopt;
    }
}


class KivioDecoder {
public:
    KivioDecoder(Output &out, KivioInterfaces ifs) : out_(out), ifs_(ifs) {}
    void interfaces(const KivioInterfaces &ifs) { ifs_ = ifs; }
    void packet(const CapturePacket &packet, std::int64_t origin);
    // The capture ended: the scans after its last walk saw the board.
    void end() { decide_scans(true); }

private:
    // The transfers' bytes on interface 0, by IRP id: an OUT's with its
    // submission, an IN's with its completion. Each is taken by its libusb
    // call's record, which comes after both halves on the same thread; the
    // halves no call takes (a read's submission, a write's completion) are
    // let go once more than a few threads' worth are waiting.
    struct Bytes0 {
        RecordBytes data;
        std::size_t record = 0;
    };
    template <typename Value> static void bound(std::map<std::uint64_t, Value> &held)
    {
        while (held.size() > 1024)
            held.erase(held.begin());
    }
    void usb_packet(const CapturePacket &packet, std::int64_t origin);
    void libusb_packet(const CapturePacket &packet, std::int64_t time, std::uint32_t thread);
    // Whether the board was on the bus at each scan: as the next walk of the
    // device list saw it. The scans wait for it, and the records after them.
    void decide_scans(bool present)
    {
        for (std::size_t i = out_.items.size() - out_.held; i < out_.items.size(); ++i)
            if (auto *op = std::get_if<UsbOp>(&out_.items[i]); op != nullptr && op->kind == UsbOp::Kind::Scan)
                op->found = present;
        out_.held = 0;
    }
    void push(RecordItem item)
    {
        out_.push(std::move(item));
        if (out_.held > 0)
            ++out_.held;
    }

    Output &out_;
    KivioInterfaces ifs_;
    std::map<std::uint64_t, Bytes0> out_bytes_, in_bytes_;
    std::map<std::uint64_t, std::int64_t> submitted_; // IRP id -> the submission's time
    std::optional<std::pair<std::uint16_t, std::uint16_t>> board_;
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::deque<std::size_t>> calls_open_; // thread, kind -> entries
    unsigned session_ = 0;
    bool opened_ = false;
};

void KivioDecoder::usb_packet(const CapturePacket &packet, std::int64_t origin)
{
    const RecordBytes &b = packet.data;
    if (b.size() < cf::usbpcap::size || le16(b, cf::usbpcap::header_length) > b.size())
        throw CaptureError("USB record " + std::to_string(packet.number) + " is cut short");
    const std::size_t header = le16(b, cf::usbpcap::header_length);
    const std::uint64_t irp = le64(b, cf::usbpcap::irp);
    const bool completion = (b[cf::usbpcap::info] & cf::usbpcap::info_completion) != 0;
    if (!completion) {
        submitted_[irp] = since(packet.time_us, origin);
        bound(submitted_);
    }
    const std::uint32_t length =
        std::min<std::uint32_t>(le32(b, cf::usbpcap::data_length), static_cast<std::uint32_t>(b.size() - header));
    auto &held = completion ? in_bytes_ : out_bytes_;
    held[irp] = Bytes0{RecordBytes(b.begin() + static_cast<std::ptrdiff_t>(header),
                                   b.begin() + static_cast<std::ptrdiff_t>(header + length)),
                       packet.number};
    bound(held);
}

void KivioDecoder::libusb_packet(const CapturePacket &packet, std::int64_t time, std::uint32_t thread)
{
    namespace u = cf::libusb;
    const RecordBytes &b = packet.data;
    if (b.size() < u::size)
        throw CaptureError("libusb record " + std::to_string(packet.number) + " is cut short");
    const std::uint8_t kind = b[cf::header::kind];
    const auto result = static_cast<std::int32_t>(le32(b, u::result));
    const std::uint32_t arg0 = le32(b, u::arg0), arg1 = le32(b, u::arg1);
    const std::uint64_t irp = le64(b, u::irp);
    UsbOp op;
    op.record = packet.number;
    op.call_record = packet.number;
    op.time_us = time;
    op.thread = thread;
    op.raw_result = result;
    op.started_us = time;
    op.result = libusb_result(result);
    switch (kind) {
    case u::init:
        op.kind = UsbOp::Kind::Init;
        break;
    case u::find_busses:
        op.kind = UsbOp::Kind::FindBusses;
        break;
    case u::close:
        op.kind = UsbOp::Kind::Close;
        break;
    case u::find_devices: // the scan of the bus that the board is on or not
        op.kind = UsbOp::Kind::Scan;
        out_.summary.has_scans = true;
        break;
    case u::bus_scan: { // the walk of the device list
        bool listed = false, a_model = false;
        for (std::size_t at = u::size; at + u::entry::size <= b.size(); at += u::entry::size) {
            const auto ids = std::make_pair(le16(b, at + u::entry::vendor), le16(b, at + u::entry::product));
            if (b[at + u::entry::taken] == 1) {
                if (!board_) {
                    out_.summary.vendor = ids.first;
                    out_.summary.product = ids.second;
                }
                // After a loss the board taken may be of another model.
                board_ = ids;
            }
            op.seen.push_back({ids.first, ids.second, le16(b, at + u::entry::bus), b[at + u::entry::address]});
        }
        for (const UsbOp::Seen &seen : op.seen) {
            listed = listed || (board_ && seen.vendor == board_->first && seen.product == board_->second);
            a_model = a_model || ids_of_a_model(seen.vendor, seen.product);
        }
        // Before any walk has taken the board, one of the models' ids stands for it.
        decide_scans(board_ ? listed : a_model);
        op.kind = UsbOp::Kind::Walk;
        op.value = arg0 << 16 | (arg1 & 0xFFFF);
        op.found = result == 1;
        break;
    }
    case u::open:
        op.kind = UsbOp::Kind::Open;
        op.result = result == 1 ? UsbResult{} : UsbResult{UsbResult::Kind::Failed, 0, EACCES};
        if (result == 1) {
            if (opened_)
                ++session_;
            opened_ = true;
            // The board of the session: the ids the library opened.
            out_.summary.session_boards.push_back(
                {static_cast<std::uint16_t>(arg0), static_cast<std::uint16_t>(arg1), std::nullopt});
            if (!board_) {
                board_ = std::make_pair(static_cast<std::uint16_t>(arg0), static_cast<std::uint16_t>(arg1));
                out_.summary.vendor = board_->first;
                out_.summary.product = board_->second;
            }
        }
        break;
    case u::set_configuration:
        op.kind = UsbOp::Kind::SetConfiguration;
        op.value = arg0;
        break;
    case u::claim_interface:
        op.kind = UsbOp::Kind::ClaimInterface;
        op.value = arg0;
        break;
    case u::set_altinterface:
        op.kind = UsbOp::Kind::SetInterface;
        op.value = arg0;
        break;
    case u::reset:
        op.kind = UsbOp::Kind::Reset;
        break;
    case u::bulk_write:
    case u::bulk_read:
    case u::interrupt_read: {
        op.kind = kind == u::bulk_write  ? UsbOp::Kind::BulkOut
                  : kind == u::bulk_read ? UsbOp::Kind::BulkIn
                                         : UsbOp::Kind::InterruptIn;
        op.endpoint = static_cast<std::uint8_t>(arg0);
        if (const auto sent = submitted_.find(irp); sent != submitted_.end()) {
            op.started_us = sent->second;
            submitted_.erase(sent);
        }
        auto &bytes = kind == u::bulk_write ? out_bytes_ : in_bytes_;
        if (auto it = bytes.find(irp); it != bytes.end()) {
            op.data = std::move(it->second.data);
            op.record = it->second.record;
            bytes.erase(it);
        }
        // The other half of the transfer holds nothing the replay needs.
        (kind == u::bulk_write ? in_bytes_ : out_bytes_).erase(irp);
        break;
    }
    default:
        return;
    }
    op.session = session_;
    const bool scan = op.kind == UsbOp::Kind::Scan;
    push(std::move(op));
    if (scan && out_.held == 0)
        out_.held = 1;
}

void KivioDecoder::packet(const CapturePacket &packet, std::int64_t origin)
{
    const RecordBytes &b = packet.data;
    const std::int64_t time = since(packet.time_us, origin);
    const std::uint32_t thread = b.size() >= cf::header::size ? le32(b, cf::header::thread) : 0;
    auto short_record = [&packet](const char *what) {
        return CaptureError(std::string(what) + " record " + std::to_string(packet.number) + " is cut short");
    };
    if (ifs_.is(packet.interface, cf::usb_interface)) {
        usb_packet(packet, origin);
    } else if (ifs_.is(packet.interface, cf::libusb_interface)) {
        libusb_packet(packet, time, thread);
    } else if (ifs_.is(packet.interface, cf::serial_interface)) {
        namespace s = cf::serial;
        if (b.size() < s::size)
            throw short_record("serial");
        const std::size_t name_length = le16(b, s::name_length), data_length = le16(b, s::data_length);
        SerialOp op;
        op.record = packet.number;
        op.time_us = time;
        op.thread = thread;
        op.result = static_cast<std::int32_t>(le32(b, s::result));
        op.baud = le32(b, s::baud);
        op.port = text_at(b, s::size, name_length);
        const std::string data = text_at(b, s::size + name_length, data_length);
        switch (b[cf::header::kind]) {
        case s::open:
            op.kind = SerialOp::Kind::Open;
            break;
        case s::write:
            op.kind = SerialOp::Kind::Write;
            op.data.assign(data.begin(), data.end());
            break;
        case s::read:
            op.kind = SerialOp::Kind::Read;
            op.data.assign(data.begin(), data.end());
            break;
        case s::failure:
            op.kind = SerialOp::Kind::Failure;
            op.text = data;
            op.failed = serial_kind(b[cf::header::detail]).value_or(SerialOp::Kind::Failure);
            break;
        default:
            if (const auto other = serial_kind(b[cf::header::kind]))
                op.kind = *other;
            else
                return;
        }
        push(std::move(op));
    } else if (ifs_.is(packet.interface, cf::exports_interface)) {
        namespace e = cf::exports;
        if (b.size() < e::size)
            throw short_record("exports");
        const std::uint8_t kind = b[cf::header::kind];
        if (kind < e::set_loggers || kind > e::fini)
            return;
        const auto key = std::make_pair(thread, kind);
        if (b[cf::header::detail] == e::entry) {
            HostCall call;
            call.kind = static_cast<HostCall::Kind>(kind - e::set_loggers);
            call.record = packet.number;
            call.time_us = time;
            call.thread = thread;
            call.argument = static_cast<std::uint32_t>(le64(b, e::args));
            calls_open_[key].push_back(packet.number);
            push(call);
        } else {
            auto open = calls_open_.find(key);
            if (open == calls_open_.end() || open->second.empty())
                return;
            HostReturn done;
            done.record = packet.number;
            done.time_us = time;
            done.thread = thread;
            done.kind = static_cast<HostCall::Kind>(kind - e::set_loggers);
            done.result = static_cast<std::uint32_t>(le64(b, e::result));
            done.entry = open->second.front();
            open->second.pop_front();
            if (open->second.empty())
                calls_open_.erase(open);
            push(done);
        }
    } else if (ifs_.is(packet.interface, cf::log_interface)) {
        namespace l = cf::log;
        if (b.size() < l::size)
            throw short_record("log");
        static const char *const sinks[] = {"verbose", "info", "warning", "error"};
        const std::size_t tag = le16(b, l::tag_length), format = le16(b, l::format_length),
                          text = le16(b, l::text_length);
        RecordedLine line;
        line.record = packet.number;
        line.time_us = time;
        line.thread = thread;
        const std::uint8_t sink = b[cf::header::detail];
        line.sink = sink <= l::error ? sinks[sink] : "?";
        line.tag = text_at(b, l::size, tag);
        line.format = text_at(b, l::size + tag, format);
        line.text = text_at(b, l::size + tag + format, text);
        if (!machine_line(line.format))
            push(std::move(line));
    } else if (ifs_.is(packet.interface, cf::pause_interface)) {
        if (b.size() < cf::pause::size)
            throw short_record("pause");
        if (b[cf::header::kind] == cf::pause::lock_kind)
            push(RecordedLock{packet.number, time, thread, b[cf::header::detail],
                              (le32(b, cf::pause::lock_flags) & cf::pause::taken_by_try) != 0});
        else
            push(RecordedPause{packet.number, time, thread, b[cf::header::detail], le32(b, cf::pause::ms)});
    } else if (ifs_.is(packet.interface, cf::capture_interface)) {
        namespace c = cf::capture;
        if (b.size() >= c::settings_record::size && b[cf::header::kind] == c::settings) {
            namespace s = c::settings_record;
            RecordedSettings read;
            read.record = packet.number;
            read.from_file = (le16(b, s::flags) & s::flag_from_file) != 0;
            std::size_t at = s::size;
            for (std::size_t i = 0; i < s::value_count; ++i) {
                const std::size_t length = le16(b, s::lengths + 2 * i);
                read.values.push_back(text_at(b, at, length));
                at += length;
            }
            push(std::move(read));
        } else if (b.size() >= c::start_record::size && b[cf::header::kind] == c::start) {
            out_.summary.platform = text_at(b, c::start_record::size, le16(b, c::start_record::platform_length));
        } else if (b.size() >= c::end_record::dropped + 8 && b[cf::header::kind] == c::end) {
            out_.summary.dropped = le64(b, c::end_record::dropped);
        }
    }
}

// ------------------------------------------------------------ the stream

// Packets as the stream reads them: from a capture read whole, or one at a
// time from a reader.
class Packets {
public:
    virtual ~Packets() = default;
    // The next packet, good until the next call; null at the end.
    virtual const CapturePacket *next() = 0;
    virtual const std::vector<CaptureInterface> &interfaces() const = 0;
    // What the end of the packets says of the capture.
    virtual void ended(RecordSummary &summary) const = 0;
};

class HeldPackets : public Packets {
public:
    explicit HeldPackets(std::shared_ptr<const CaptureFile> file) : file_(std::move(file)) {}
    const CapturePacket *next() override { return next_ < file_->packets.size() ? &file_->packets[next_++] : nullptr; }
    const std::vector<CaptureInterface> &interfaces() const override { return file_->interfaces; }
    void ended(RecordSummary &summary) const override
    {
        summary.cut_short = file_->cut_short;
        summary.damage = file_->damage;
        summary.records = file_->packets.size();
    }

private:
    std::shared_ptr<const CaptureFile> file_;
    std::size_t next_ = 0;
};

class ReadPackets : public Packets {
public:
    explicit ReadPackets(std::unique_ptr<CaptureReader> reader) : reader_(std::move(reader)) {}
    const CapturePacket *next() override
    {
        packet_ = reader_->next();
        return packet_ ? &*packet_ : nullptr;
    }
    const std::vector<CaptureInterface> &interfaces() const override { return reader_->interfaces(); }
    void ended(RecordSummary &summary) const override
    {
        summary.cut_short = reader_->cut_short();
        summary.damage = reader_->damage();
        summary.records = reader_->packets();
    }

private:
    std::unique_ptr<CaptureReader> reader_;
    std::optional<CapturePacket> packet_;
};

class PacketStream : public RecordStream {
public:
    explicit PacketStream(std::unique_ptr<Packets> packets) : packets_(std::move(packets))
    {
        // The first packet tells the capture's form: the interfaces it names
        // come before it.
        const CapturePacket *first = packets_->next();
        if (first != nullptr)
            origin_ = first->time_us;
        choose();
        if (first != nullptr)
            decode(*first);
        else
            end();
    }

    std::optional<RecordItem> next() override
    {
        while (out_.ready() == 0 && !ended_) {
            if (const CapturePacket *packet = packets_->next())
                decode_later(*packet);
            else
                end();
        }
        if (out_.ready() == 0)
            return std::nullopt;
        RecordItem item = std::move(out_.items.front());
        out_.items.pop_front();
        return item;
    }

    const RecordSummary &summary() const override { return summary_; }

private:
    void choose()
    {
        const auto &interfaces = packets_->interfaces();
        if (const auto kivio = kivio_interfaces(interfaces)) {
            summary_.source = RecordSummary::Source::Kivio;
            kivio_.emplace(out_, *kivio);
            known_interfaces_ = interfaces.size();
            return;
        }
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (interfaces[i].link_type == link_usbmon) {
                summary_.source = RecordSummary::Source::Usbmon;
                bus_ = std::make_unique<UsbmonDecoder>(out_, i);
                return;
            }
            if (interfaces[i].link_type == capture_format::link_usbpcap) {
                summary_.source = RecordSummary::Source::Usbpcap;
                bus_ = std::make_unique<UsbpcapDecoder>(out_, i);
                return;
            }
        }
        throw CaptureError("the capture holds no USB traffic the replay reads (link types 220 and 249)");
    }

    void decode(const CapturePacket &packet)
    {
        ++summary_.records;
        if (kivio_) {
            // A later section names its interfaces anew.
            const auto &interfaces = packets_->interfaces();
            if (interfaces.size() != known_interfaces_) {
                known_interfaces_ = interfaces.size();
                if (const auto kivio = kivio_interfaces(interfaces))
                    kivio_->interfaces(*kivio);
            }
            kivio_->packet(packet, origin_);
        } else if (packet.interface == bus_->interface()) {
            bus_->packet(packet, origin_);
        }
    }

    // A record after the first that cannot be decoded is damage, as a block
    // the reader cannot read is: the records before it stand.
    void decode_later(const CapturePacket &packet)
    {
        try {
            decode(packet);
        } catch (const CaptureError &error) {
            --summary_.records;
            ended_ = true;
            if (kivio_)
                kivio_->end();
            else
                bus_->end();
            summary_.cut_short = false;
            summary_.damage = CaptureDamage{packet.offset, error.what()};
        }
    }

    void end()
    {
        ended_ = true;
        if (kivio_)
            kivio_->end();
        else
            bus_->end();
        packets_->ended(summary_);
    }

    std::unique_ptr<Packets> packets_;
    RecordSummary summary_;
    Output out_{{}, 0, summary_};
    std::optional<KivioDecoder> kivio_;
    std::unique_ptr<BusDecoder> bus_;
    std::size_t known_interfaces_ = 0;
    std::int64_t origin_ = 0;
    bool ended_ = false;
};
} // namespace

bool capture_line(const std::string &format) { return format.rfind("Capture to %s", 0) == 0; }

bool machine_line(const std::string &format)
{
    return capture_line(format) || format.rfind("Input library %s not found", 0) == 0;
}

std::unique_ptr<RecordStream> stream_records(std::unique_ptr<CaptureReader> packets)
{
    return std::make_unique<PacketStream>(std::make_unique<ReadPackets>(std::move(packets)));
}


std::unique_ptr<RecordStream> stream_records(std::shared_ptr<const CaptureFile> file)
{
    return std::make_unique<PacketStream>(std::make_unique<HeldPackets>(std::move(file)));
}

Recording read_recording(const CaptureFile &file)
{
    // The file stays the caller's: held without a copy for as long as this runs.
    const std::shared_ptr<const CaptureFile> held(&file, [](const CaptureFile *) {});
    return collect(*stream_records(held));
}

} // namespace sim
