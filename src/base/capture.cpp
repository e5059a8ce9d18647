/*
 * Records USB calls, serial operations, exports, log lines and pauses into a pcapng file while the
 * host runs. A thread with something to record claims a slot of a fixed ring with take, fills it
 * in place and hands it over with publish; one writer thread drains the slots in order, wraps each
 * in a packet block and writes them in batches. start_from_environment opens the file, resets the
 * ring and starts the writer, and stop lets it drain and joins it. The shared state value gates
 * all this: take succeeds only while it is running, and a write fault turns it to faulted, which
 * export_call or stop then logs.
 */
#include "base/capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <csignal>
#  include <pthread.h>
#  include <sys/resource.h>
#endif

#include "base/captured_usb.h"
#include "base/log.h"

namespace capture {

// 0 while no capture runs, else running or faulted. Start stores running with release once the
// ring is ready and take loads it with acquire, so a thread that sees running also sees the slots
// set up.
std::atomic<int> state{0};

namespace {
constexpr int running = 1;
constexpr int faulted = 2;

// The interfaces of the file, in the order of their description blocks.
enum Interface : std::uint16_t {
    // The value is also the interface number written into each packet block and the index into
    // dropped and written, so the order must match the descriptions below and interface_count must
    // stay last.
    usb_records,
    libusb_records,
    serial_records,
    export_records,
    log_records,
    pause_records,
    capture_records,
    interface_count
};

struct InterfaceDescription {
    std::uint16_t link_type;
    const char *name;
    const char *description;
};

// LINKTYPE_USER2 (149) is skipped: Wireshark dissects it as PKTAP.
constexpr InterfaceDescription interfaces[interface_count] = {
    {249, "usb", "the board's bulk and interrupt transfers (USBPcap)"},
    {147, "libusb", "kivio: libusb calls, their arguments and results"},
    {148, "extio-serial", "kivio: operations of the EXTIO serial transport"},
    {150, "exports", "kivio: export calls, on entry and on return"},
    {151, "log", "kivio: log lines: sink, tag, format, text"},
    {152, "pause", "kivio: pauses"},
    {153, "capture", "kivio: the capture's start and end"},
};

constexpr std::uint32_t format_version = 1;
constexpr std::uint32_t slot_count = 4096; // a power of two: positions wrap with the 32-bit counter
// Follows from the slot size: 8 bytes of time, 4 of sequence, 2 of interface, 2 of length and 496
// of data make the 512 that the assertion below demands.
constexpr std::size_t record_capacity = 496;
constexpr std::size_t batch_capacity = 64 * 1024;
// packet_block puts 28 bytes before the record and 4 after it, 32 in all. Padding adds nothing to
// the largest record, since 496 is already a multiple of four.
constexpr std::size_t largest_block = 32 + record_capacity;
// How long an idle writer sleeps. To fill an empty ring in that time the host would have to make
// 4096 records in 20 ms, about 200,000 a second.
constexpr auto writer_period = std::chrono::milliseconds(20);

// A place in the ring: a record and its time stamp, published by sequence.
struct alignas(64) Slot {
    std::uint64_t time;
    // Tells whose turn the slot is. It equals a position while the slot is free for it, position +
    // 1 once the record is published, and position + 4096 after the writer has copied it, which
    // frees it for the next lap: slot 5 goes 5, 6, 4101.
    std::atomic<std::uint32_t> sequence;
    std::uint16_t interface;
    std::uint16_t length;
    std::uint8_t data[record_capacity];
};
static_assert(sizeof(Slot) == 512);

// Record kinds of the libusb interface.
enum UsbCall : std::uint8_t {
    // These numbers go into the file as the record's kind. Inserting a call in the middle would
    // renumber those after it and change what readers of the file see.
    call_init = 1,
    call_find_busses,
    call_find_devices,
    call_bus_scan,
    call_open,
    call_set_configuration,
    call_claim_interface,
    call_set_altinterface,
    call_reset,
    call_close,
    call_bulk_write,
    call_bulk_read,
    call_interrupt_read,
};

// The sum of what usbpcap_record writes before the data: 2 + 8 + 4 + 2 + 1 + 2 + 2 + 1 + 1 + 4. It
// is also written as the header's own length field, so a change to those fields must change it
// too.
constexpr std::size_t usbpcap_header_size = 27;
constexpr std::uint16_t urb_bulk_or_interrupt_transfer = 0x0009;
constexpr std::uint8_t usbpcap_transfer_interrupt = 1;
constexpr std::uint8_t usbpcap_transfer_bulk = 3;
// 40 fixed bytes and 48 entries of 8 make 424, within the 496 of a record.
constexpr std::size_t bus_scan_entries = 48;
// The three log limits fill a record exactly: 8 bytes of header, 8 of flags and sizes, then 48 +
// 144 + 288 give 496. Raising one means lowering another.
constexpr std::size_t tag_limit = 48;
constexpr std::size_t format_limit = 144;
constexpr std::size_t text_limit = 288;
constexpr std::size_t port_name_limit = 64;

// Everything of the capture, in static storage with nothing to destroy: a
// host that exits without kiv_io_fini leaves the writer running into exit,
// and none of this goes away under it.
struct Capture {
    Slot *slots = nullptr;
    std::atomic<std::uint32_t> head{0};
    std::atomic<std::uint64_t> dropped[interface_count] = {};
    // Numbers the transfers, so that the request, the completion and the libusb record of one
    // transfer can be matched in the file.
    std::atomic<std::uint64_t> next_irp{1};
    // Bus and device number of the last device opened with success; the USBPcap records carry
    // them.
    std::atomic<std::uint32_t> usb_bus{0};
    std::atomic<std::uint32_t> usb_address{0};
    std::int64_t steady_origin = 0; // µs
    std::int64_t system_origin = 0; // µs since 1970
    std::atomic<int> fault_error{0};
    std::atomic<bool> stopping{false};
    char path[1024] = {};

    // The writer's own.
    std::uint8_t *batch = nullptr;
    // The next position to write out. While a capture runs just the writer touches it, so it needs
    // no atomic; start resets it when no writer exists.
    std::uint32_t tail = 0;
    std::uint64_t written[interface_count] = {};
    // Bytes of the batches written completely. It moves after a whole batch is out, so during a
    // failed write it still marks where that batch began.
    std::uint64_t file_size = 0;
    int file = -1;
    // Held by pointer because destroying a joinable std::thread terminates the process. Non-null
    // from a successful start until join_writer, also after a fault has ended the thread's work.
    std::thread *writer = nullptr;
};
constinit Capture current;
// Kept apart from the hot path: taken by start and stop only.
std::mutex control;

std::int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t now_us()
{
    // The system time at the start plus the steady time passed since: origins of 1,000,000 and 500
    // and a steady reading of 750 give 1,000,250. Setting the system clock during a capture
    // therefore does not make the stamps jump.
    return static_cast<std::uint64_t>(current.system_origin + (steady_us() - current.steady_origin));
}

std::uint32_t thread_id()
{
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    // Cached per thread, so that a thread asks the kernel once and not for each record.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
    return id;
#endif
}

// Little-endian fields, appended.
class Out {
public:
    // No write is checked against the end of the buffer. The fit comes from the size limits above
    // and from callers clipping their data before they append it.
    explicit Out(std::uint8_t *at) : start_(at), at_(at) {}
    void u8(std::uint8_t v) { *at_++ = v; }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void bytes(const void *data, std::size_t n)
    {
        // memcpy must not be given a null pointer even for zero bytes, and an empty payload may
        // come with one.
        if (n > 0)
            std::memcpy(at_, data, n);
        at_ += n;
    }
    void pad()
    {
        // Counts from the start of the whole buffer, not of the block, which works because
        // finish_block leaves each block at a multiple of four.
        while ((size() & 3) != 0)
            u8(0);
    }
    // kivio's common record header.
    void header(std::uint8_t kind, std::uint8_t detail)
    {
        u8(kind);
        u8(detail);
        u16(0);
        u32(thread_id());
    }
    std::size_t size() const { return static_cast<std::size_t>(at_ - start_); }
    std::uint8_t *at() const { return at_; }
    std::uint8_t *start() const { return start_; }

private:
    std::uint8_t *start_;
    std::uint8_t *at_;
};

// --- the ring ---------------------------------------------------------------

struct Place {
    Slot *slot;
    std::uint32_t position;
};

// Takes the next place for a record on this interface: one compare-and-swap,
// retried only when another thread took the same place first. False when no
// capture runs or the ring is full (the record is counted as dropped).
bool take(Interface on_interface, Place &place)
{
    if (state.load(std::memory_order_acquire) != running)
        return false;
    // Relaxed is enough for head: it just deals out positions, while the contents of a slot are
    // passed between threads through its sequence.
    std::uint32_t position = current.head.load(std::memory_order_relaxed);
    for (;;) {
        Slot &slot = current.slots[position % slot_count];
        const std::uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
        // Read as signed, so the comparison holds when the counter wraps: sequence 2 against
        // position 0xFFFFFFFF leads by 3. Zero means the slot is free for this position. Negative
        // means it still belongs to the lap before, as when position 4101 finds 6 in slot 5, so
        // the ring is full. Positive means another thread has taken the position and head must be
        // read again.
        const auto lead = static_cast<std::int32_t>(sequence - position);
        if (lead == 0) {
            // On failure this loads the current head into position, so the next round starts from
            // a fresh value. The weak form may also fail for no reason, which the loop absorbs.
            if (current.head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                // Stamped after the place is won, so neighbouring records from two threads can
                // carry times in the opposite order to their places.
                slot.time = now_us();
                slot.interface = on_interface;
                place = {&slot, position};
                return true;
            }
        } else if (lead < 0) {
            // Dropping instead of waiting keeps a slow disk or pipe from holding up the host's
            // threads.
            current.dropped[on_interface].fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            position = current.head.load(std::memory_order_relaxed);
        }
    }
}

// Hands the slot to the writer. The release store makes time, interface, length and data visible
// to whoever loads the new sequence with acquire. A successful take has to be followed by this:
// the writer stops at an unpublished slot, and the records behind it would wait until the ring is
// full.
void publish(const Place &place, std::size_t length)
{
    place.slot->length = static_cast<std::uint16_t>(length);
    place.slot->sequence.store(place.position + 1, std::memory_order_release);
}

// --- blocks -----------------------------------------------------------------

void option(Out &out, std::uint16_t code, const void *value, std::size_t size)
{
    // The size field counts the value without its padding: "usb" is stored with size 3 but takes 4
    // + 3 + 1 = 8 bytes.
    out.u16(code);
    out.u16(static_cast<std::uint16_t>(size));
    out.bytes(value, size);
    out.pad();
}

void text_option(Out &out, std::uint16_t code, const char *text) { option(out, code, text, std::strlen(text)); }

// One zero word serves as both option code 0 and length 0.
void end_of_options(Out &out) { out.u32(0); }

void u64_option(Out &out, std::uint16_t code, std::uint64_t value)
{
    std::uint8_t bytes[8];
    Out(bytes).u64(value);
    option(out, code, bytes, sizeof bytes);
}

// Swaps the halves because u64 writes the low one first: 0x0000000100000002 becomes
// 0x0000000200000001, and the file then has 1, the high half, before 2.
void time_option(Out &out, std::uint16_t code, std::uint64_t time) { u64_option(out, code, time << 32 | time >> 32); }

// A block's type and a place for its length, which finish_block fills in and
// repeats at the end.
std::uint8_t *begin_block(Out &out, std::uint32_t type)
{
    std::uint8_t *start = out.at();
    out.u32(type);
    out.u32(0);
    return start;
}

// The total covers the trailing length too, which is not yet written, hence the + 4. A packet
// block with a 5-byte record has 33 bytes, is padded to 36 and gets a total of 40, written at the
// end and then into the place begin_block kept at offset 4.
void finish_block(Out &out, std::uint8_t *start)
{
    out.pad();
    const auto total = static_cast<std::uint32_t>(out.at() - start + 4);
    out.u32(total);
    Out length(start + 4);
    length.u32(total);
}

void section_header(Out &out)
{
    std::uint8_t *block = begin_block(out, 0x0A0D0D0A);
    out.u32(0x1A2B3C4D);
    out.u16(1);
    out.u16(0);
    // All ones says that the section's length is not given: it is unknown while records are still
    // to come, and a pipe could not be rewound to fill it in.
    out.u64(0xFFFFFFFFFFFFFFFFull);
#ifdef _WIN32
    text_option(out, 3, "Windows");
#else
    text_option(out, 3, "Linux");
#endif
    text_option(out, 4, "kivio");
    end_of_options(out);
    finish_block(out, block);
}

void interface_descriptions(Out &out)
{
    // Packets refer to an interface by the position of its description, so these blocks have to
    // precede the first packet and follow the enum's order.
    for (const InterfaceDescription &description : interfaces) {
        std::uint8_t *block = begin_block(out, 1);
        out.u16(description.link_type);
        out.u16(0);
        out.u32(65535);
        text_option(out, 2, description.name);
        text_option(out, 3, description.description);
        // Time stamps count units of 10 to the power of -6 seconds, the unit of now_us.
        const std::uint8_t microseconds = 6;
        option(out, 9, &microseconds, 1);
        end_of_options(out);
        finish_block(out, block);
    }
}

void packet_block(Out &out, std::uint16_t on_interface, std::uint64_t time, const std::uint8_t *record,
                  std::size_t length)
{
    std::uint8_t *block = begin_block(out, 6);
    out.u32(on_interface);
    out.u32(static_cast<std::uint32_t>(time >> 32));
    out.u32(static_cast<std::uint32_t>(time));
    out.u32(static_cast<std::uint32_t>(length));
    out.u32(static_cast<std::uint32_t>(length));
    out.bytes(record, length);
    finish_block(out, block);
}

// The start record: written by kiv_io_init with the header, not through the ring.
std::size_t start_record(std::uint8_t *record)
{
    Out out(record);
    out.header(1, 0);
    out.u32(format_version);
    out.u32(slot_count);
    out.u32(sizeof(Slot));
    out.u32(0);
    out.u64(static_cast<std::uint64_t>(current.steady_origin));
    out.u64(static_cast<std::uint64_t>(current.system_origin));
#ifdef _WIN32
    const char *platform = "windows";
#else
    const char *platform = "linux";
#endif
    // 44 is the header's 8 bytes, four 32-bit fields, two 64-bit fields and the two 16-bit sizes.
    // With "linux" taking 5, a path is cut at 447 bytes.
    const std::size_t name_size = std::min(std::strlen(current.path), record_capacity - 44 - std::strlen(platform));
    out.u16(static_cast<std::uint16_t>(std::strlen(platform)));
    out.u16(static_cast<std::uint16_t>(name_size));
    out.bytes(platform, std::strlen(platform));
    out.bytes(current.path, name_size);
    return out.size();
}

std::uint64_t dropped_total()
{
    std::uint64_t total = 0;
    for (const auto &count : current.dropped)
        total += count.load(std::memory_order_relaxed);
    return total;
}

// The end record and one statistics block per interface.
void end_blocks(Out &out)
{
    // Taken once, so that the end record and all the statistics blocks share the same end time.
    const std::uint64_t end = now_us();
    std::uint8_t record[record_capacity];
    Out fields(record);
    fields.header(2, 0);
    std::uint64_t written = 0;
    // Summed before the end record counts itself, so the total in that record leaves it out, while
    // the statistics for its interface below include it.
    for (std::uint64_t count : current.written)
        written += count;
    fields.u64(written);
    fields.u64(dropped_total());
    for (const auto &count : current.dropped)
        fields.u64(count.load(std::memory_order_relaxed));
    packet_block(out, capture_records, end, record, fields.size());
    ++current.written[capture_records];

    const auto start = static_cast<std::uint64_t>(current.system_origin);
    for (std::uint16_t i = 0; i < interface_count; ++i) {
        std::uint8_t *block = begin_block(out, 5);
        out.u32(i);
        out.u32(static_cast<std::uint32_t>(end >> 32));
        out.u32(static_cast<std::uint32_t>(end));
        // Times as a packet block has them: the high half first.
        time_option(out, 2, start);
        time_option(out, 3, end);
        const std::uint64_t dropped = current.dropped[i].load(std::memory_order_relaxed);
        // Received means written and dropped together: 100 written and 3 dropped are reported as
        // 103 received, 3 dropped.
        u64_option(out, 4, current.written[i] + dropped);
        u64_option(out, 5, dropped);
        end_of_options(out);
        finish_block(out, block);
    }
}

// --- the file ---------------------------------------------------------------

#ifdef _WIN32
constexpr int new_file_flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
// Binary mode in both sets of flags; text mode would put a carriage return before each 0x0A byte
// and shift the block lengths.
constexpr int existing_file_flags = _O_WRONLY | _O_BINARY;
constexpr int new_file_mode = _S_IREAD | _S_IWRITE;
#else
// O_EXCL makes an existing name fail with EEXIST, so an earlier capture is not overwritten.
// O_CLOEXEC keeps the file out of programs the host starts.
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// Non-blocking: a pipe nobody reads from fails at once rather than holding
// kiv_io_init, and one whose reader stops reading cannot hold kiv_io_fini.
constexpr int existing_file_flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int new_file_mode = 0666;
#endif

// Opens path for writing as it is, unless it is a regular file: -1 with
// EEXIST then, so that a name beside it is tried.
int open_existing(const char *path)
{
    // Neither creates nor truncates, so a regular file that is merely probed here keeps its
    // contents.
    const int file = ::open(path, existing_file_flags);
    if (file < 0)
        return -1;
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISREG(status.st_mode)) {
        ::close(file);
        // Set after the close, which may change errno itself. A file whose status cannot be read
        // is refused in the same way.
        errno = EEXIST;
        return -1;
    }
    // It stays non-blocking: a reader that stops reading holds the writer
    // only as long as write_blocks lets it.
    return file;
}

// The name beside wanted with "-number" before its extension.
bool name_beside(const char *wanted, int number, char *name, std::size_t capacity)
{
    // The dot is looked for in the last path component alone: "logs.d/run" with 2 becomes
    // "logs.d/run-2", and "logs.d/run.pcapng" becomes "logs.d/run-2.pcapng". A leading dot starts
    // no extension, so ".capture" becomes ".capture-2".
    const char *base = wanted;
    for (const char *c = wanted; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\')
            base = c + 1;
    }
    const char *dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base)
        dot = base + std::strlen(base);
    const int written = std::snprintf(name, capacity, "%.*s-%d%s", static_cast<int>(dot - wanted), wanted, number, dot);
    return written > 0 && static_cast<std::size_t>(written) < capacity;
}

// Opens the capture file: wanted if it is new or no regular file, else the
// first free name beside it. The name opened goes into current.path.
int open_capture_file(const char *wanted, int &error)
{
    constexpr int names_beside = 999;
    // Leaves room for the longest suffix: a name of 1015 characters, "-999" and the terminator
    // take 1020 of the 1024 bytes.
    if (std::strlen(wanted) >= sizeof current.path - 8) {
        error = ENAMETOOLONG;
        return -1;
    }
    for (int number = 0; number <= names_beside; ++number) {
        char *name = current.path;
        if (number == 0)
            std::snprintf(name, sizeof current.path, "%s", wanted);
        else if (!name_beside(wanted, number, name, sizeof current.path))
            break;
        int file = ::open(name, new_file_flags, new_file_mode);
        if (file < 0 && errno == EEXIST)
            file = open_existing(name);
        if (file >= 0)
            return file;
        // Only a name already in use leads to the next number. Other errors, such as a missing
        // directory or a pipe without a reader, would not be cured by another name and end the
        // search.
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

// The end of the last whole block among the first count bytes of blocks.
std::size_t whole_blocks(const std::uint8_t *blocks, std::size_t count)
{
    std::size_t end = 0;
    // Walks from block to block by the length at offset 4, which needs 8 readable bytes. Blocks of
    // 40 and 60 bytes with 70 bytes written give 40, as the second would end at 100. Totals from
    // finish_block are never zero, so the walk moves on.
    while (end + 8 <= count) {
        const std::uint8_t *length = blocks + end + 4;
        const std::size_t total = length[0] | length[1] << 8 | length[2] << 16 | std::size_t{length[3]} << 24;
        if (end + total > count)
            break;
        end += total;
    }
    return end;
}

// Writes whole blocks. On a failure the file is cut back to the end of its
// last whole block (a device or pipe cannot be cut, and needs not be: what
// went out of it is gone) and the reason is left in error.
bool write_blocks(int file, const std::uint8_t *blocks, std::size_t count, std::uint64_t &file_size, int &error)
{
    constexpr int stop_wait_limit = 1000;
    // Not reset when some bytes get through, so the limit holds for the whole call: a reader that
    // takes a little at a time cannot stretch it. Waits before the stop request are not counted.
    int waits_while_stopping = 0;
    std::size_t done = 0;
    while (done < count) {
#ifdef _WIN32
        const int n = ::write(file, blocks + done, static_cast<unsigned>(count - done));
#else
        const ssize_t n = ::write(file, blocks + done, count - done);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pipe or device that takes nothing now is waited for, but for
            // a second at most once kiv_io_fini waits for the writer.
            if (!current.stopping.load(std::memory_order_relaxed) || ++waits_while_stopping < stop_wait_limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full device is named as the reason.
            error = n < 0 ? errno : ENOSPC;
            if (done > 0 || n == 0) {
                const std::size_t whole = whole_blocks(blocks, done);
                // With file_size at 1000, 70 bytes written and the last whole block ending at 40,
                // the file is cut to 1040. A partial block left at the end would make the file
                // unreadable from there on.
                if (whole < done && ftruncate(file, static_cast<off_t>(file_size + whole)) != 0) {
                    // Not a regular file: nothing to cut.
                }
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    file_size += count;
    return true;
}

// --- the writer -------------------------------------------------------------

void stop_on_fault(int error)
{
    // The reason is stored before the release exchange, so a thread that acquires faulted reads
    // the right error. The exchange starts from running alone and leaves any other state as it is.
    current.fault_error.store(error, std::memory_order_relaxed);
    int expected = running;
    state.compare_exchange_strong(expected, faulted, std::memory_order_release);
}

void write_out()
{
    Capture &c = current;
    Out out(c.batch);
    int error = 0;
    for (;;) {
        // Read before the drain, not after it. If it is true, records published before the stop
        // request are picked up by the pass that follows; read afterwards, it could miss one
        // published between the last look at the ring and the request.
        const bool stopping = c.stopping.load(std::memory_order_acquire);
        bool took = false;
        for (;;) {
            Slot &slot = c.slots[c.tail % slot_count];
            // Stops at the first unpublished slot even if later ones are ready, so the file keeps
            // the order of the ring.
            if (slot.sequence.load(std::memory_order_acquire) != c.tail + 1)
                break;
            // Writes the batch out once fewer than 528 bytes are left of 65,536, as the next block
            // might need them all.
            if (out.size() + largest_block > batch_capacity) {
                if (!write_blocks(c.file, c.batch, out.size(), c.file_size, error))
                    return stop_on_fault(error);
                out = Out(c.batch);
            }
            packet_block(out, slot.interface, slot.time, slot.data, slot.length);
            ++c.written[slot.interface];
            // Frees the slot for the position one lap ahead. Release, and after the copy, because
            // the next thread to take the slot overwrites its data at once.
            slot.sequence.store(c.tail + slot_count, std::memory_order_release);
            ++c.tail;
            took = true;
        }
        if (out.size() > 0) {
            if (!write_blocks(c.file, c.batch, out.size(), c.file_size, error))
                return stop_on_fault(error);
            out = Out(c.batch);
        }
        if (stopping)
            break;
        // Sleeps after a pass that found nothing; under load the next pass follows directly.
        if (!took)
            std::this_thread::sleep_for(writer_period);
    }
    // Reached after a stop request but not after a fault, so a capture that broke off has no end
    // record.
    end_blocks(out);
    if (!write_blocks(c.file, c.batch, out.size(), c.file_size, error))
        stop_on_fault(error);
}

// The writer runs below the host's threads: nothing it does is urgent (the
// ring holds seconds of a cabinet's records), and a poll waiting on a busy
// machine should not wait on it as well.
void yield_to_the_host()
{
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // getpriority may return -1 as a valid value, so errno alone tells a failure. On Linux the
    // thread id limits the change to the writer: a nice value of 0 becomes 5, and 17 becomes 19,
    // the highest there is.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice + 5, 19));
#endif
}

// The writer takes no signal of the host's: they stay with the host's
// threads, and a reader that went away is EPIPE, not SIGPIPE.
std::thread *start_writer()
{
#ifndef _WIN32
    // A new thread inherits the signal mask of its creator. Blocking before the creation covers
    // the writer from its first moment, and the caller's own mask is put back below, also when the
    // creation failed.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
    std::thread *writer = nullptr;
    try {
        writer = new std::thread([] {
            yield_to_the_host();
            // Returns after a stop or a fault, and the file is closed here in both cases. A new
            // descriptor may therefore go into current.file only after this thread has been
            // joined.
            write_out();
            ::close(current.file);
            current.file = -1;
        });
    } catch (...) {
        // Running out of threads or memory throws; null tells the caller, which still owns the
        // file and closes it.
        writer = nullptr;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    return writer;
}

// Needs a writer and the control mutex held. After a fault the thread has already left its loop,
// so the join has little to wait for.
void join_writer()
{
    current.stopping.store(true, std::memory_order_release);
    current.writer->join();
    delete current.writer;
    current.writer = nullptr;
}

const char *reason(int error) { return std::strerror(error); }

// A write fault, once, on the thread that finds it.
void report_fault()
{
    int expected = faulted;
    // Of several threads that see the fault, the one whose exchange succeeds logs it; the others
    // find 0. Acquire makes the stored error readable.
    if (state.compare_exchange_strong(expected, 0, std::memory_order_acquire))
        log_to(log_warning, log_tag, "Capture to %s stopped: %s", current.path,
               reason(current.fault_error.load(std::memory_order_relaxed)));
}

// --- records ----------------------------------------------------------------

std::uint32_t usbpcap_status(int result)
{
    // Zero and byte counts are successes. Failures come as negative errno values, so -EPIPE is
    // looked up as EPIPE and gives 0xC0000004.
    if (result >= 0)
        return 0x00000000;
    switch (-result) {
    case ETIMEDOUT:
#ifdef _WIN32
    case 116: // libusb-win32's own ETIMEDOUT
#endif
        return 0xC0006000;
    case EPIPE:
        return 0xC0000004;
    case ENODEV:
        return 0xC0007000;
    case EOVERFLOW:
        return 0xC000000C;
    default:
        return 0x80000500;
    }
}

void usbpcap_record(std::uint64_t irp, std::uint32_t status, bool completion, int endpoint, std::uint8_t transfer_type,
                    const char *data, std::size_t size)
{
    Place place;
    if (!take(usb_records, place))
        return;
    // At most 496 - 27 = 469 bytes of data fit, and the length field below gives the clipped size.
    size = std::min(size, record_capacity - usbpcap_header_size);
    Out out(place.slot->data);
    out.u16(usbpcap_header_size);
    out.u64(irp);
    out.u32(status);
    out.u16(urb_bulk_or_interrupt_transfer);
    out.u8(completion ? 1 : 0);
    out.u16(static_cast<std::uint16_t>(current.usb_bus.load(std::memory_order_relaxed)));
    out.u16(static_cast<std::uint16_t>(current.usb_address.load(std::memory_order_relaxed)));
    out.u8(static_cast<std::uint8_t>(endpoint));
    out.u8(transfer_type);
    out.u32(static_cast<std::uint32_t>(size));
    out.bytes(data, size);
    publish(place, out.size());
}

// Starts the fixed 40 bytes of a libusb record; the caller publishes.
bool usb_call_fields(Place &place, Out &out, UsbCall call, const void *handle, int result, std::uint32_t arg0,
                     std::uint32_t arg1, std::uint32_t arg2, std::uint64_t irp)
{
    if (!take(libusb_records, place))
        return false;
    // Fixes the layout at 8 bytes of header, 8 of handle, four 32-bit values and 8 of irp. On true
    // the place is taken, and the caller has to publish it whatever it adds.
    out = Out(place.slot->data);
    out.header(call, 0);
    out.u64(reinterpret_cast<std::uintptr_t>(handle));
    out.u32(static_cast<std::uint32_t>(result));
    out.u32(arg0);
    out.u32(arg1);
    out.u32(arg2);
    out.u64(irp);
    return true;
}

void usb_call(UsbCall call, const void *handle, int result, std::uint32_t arg0 = 0, std::uint32_t arg1 = 0,
              std::uint32_t arg2 = 0, std::uint64_t irp = 0)
{
    Place place;
    // Starts on null because the buffer is known only once a slot is taken. usb_call_fields then
    // replaces it, and when that returns false nothing is written through it.
    Out out(nullptr);
    if (usb_call_fields(place, out, call, handle, result, arg0, arg1, arg2, irp))
        publish(place, out.size());
}

std::uint32_t bus_of(const struct usb_device *device)
{
    return device->bus != nullptr ? static_cast<std::uint32_t>(device->bus->location) : 0;
}

// Makes three records around one libusb call: the request before it, the completion after it and
// the call with its arguments, all under the same irp. The stamps of the first two show about how
// long the transfer took. The result is passed on unchanged.
template <typename Call>
int transfer(UsbCall call, usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout, Call libusb_call)
{
    // The top bit of an endpoint address gives the direction: 0x81 reads from the device, 0x02
    // writes to it.
    const bool in = (endpoint & 0x80) != 0;
    const std::uint8_t type = call == call_interrupt_read ? usbpcap_transfer_interrupt : usbpcap_transfer_bulk;
    const std::uint64_t irp = current.next_irp.fetch_add(1, std::memory_order_relaxed);
    // Outgoing data is known before the call and goes with the request; a read's buffer holds
    // nothing yet, so its request is empty and the data goes with the completion.
    usbpcap_record(irp, 0, false, endpoint, type, bytes, in || size < 0 ? 0 : static_cast<std::size_t>(size));
    const int result = libusb_call(handle, endpoint, bytes, size, timeout);
    // A read that returns 5 of 64 bytes records 5, and a negative result records none. The lower
    // bound of result and size keeps the copy inside the caller's buffer.
    const std::size_t got = in && result > 0 ? static_cast<std::size_t>(std::min(result, size)) : 0;
    usbpcap_record(irp, usbpcap_status(result), true, endpoint, type, bytes, got);
    // Keeps the size asked for and the full result: a 1000-byte write has 469 bytes in its request
    // record but 1000 here.
    usb_call(call, handle, result, static_cast<std::uint32_t>(endpoint), static_cast<std::uint32_t>(size),
             static_cast<std::uint32_t>(timeout), irp);
    return result;
}

std::uint8_t sink_number(const void *sink)
{
    // Sinks are told apart by the addresses of the three log objects; any other address is
    // recorded as 0.
    if (sink == &log_info)
        return 1;
    if (sink == &log_warning)
        return 2;
    if (sink == &log_error)
        return 3;
    return 0;
}
} // namespace

// --- start and stop -----------------------------------------------------------

void start_from_environment()
{
    const char *wanted = std::getenv("KIVIO_CAPTURE");
    if (wanted == nullptr || wanted[0] == '\0')
        return;
    std::lock_guard<std::mutex> guard(control);
    Capture &c = current;
    // Non-null also after a fault, as the thread ends its work but is not joined by itself.
    if (c.writer != nullptr) {
        if (state.load(std::memory_order_relaxed) == running)
            return;    // kiv_io_init again: the capture goes on
        join_writer(); // one that stopped on a fault and was reported
    }
    state.store(0, std::memory_order_relaxed);

    int error = 0;
    c.file = open_capture_file(wanted, error);
    if (c.file < 0) {
        // Names the path asked for, because c.path may hold a numbered name tried last. From here
        // on c.path is the file really opened.
        log_to(log_warning, log_tag, "Capture to %s not started: %s", wanted, reason(error));
        return;
    }
    // Made by the first capture and kept: a later one reuses them.
    if (c.slots == nullptr) {
        c.slots = new (std::nothrow) Slot[slot_count];
        c.batch = new (std::nothrow) std::uint8_t[batch_capacity];
    }
    if (c.slots == nullptr || c.batch == nullptr) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", c.path, reason(ENOMEM));
        ::close(c.file);
        return;
    }
    // Marks slot i as free for position i, the first lap. The writer waits for 1 in slot 0, so an
    // empty ring gives it nothing.
    for (std::uint32_t i = 0; i < slot_count; ++i)
        c.slots[i].sequence.store(i, std::memory_order_relaxed);
    c.head.store(0, std::memory_order_relaxed);
    c.tail = 0;
    for (std::size_t i = 0; i < interface_count; ++i) {
        c.dropped[i].store(0, std::memory_order_relaxed);
        c.written[i] = 0;
    }
    // Starts at 1, so an irp of 0 in a libusb record means a call that moved no data.
    c.next_irp.store(1, std::memory_order_relaxed);
    c.usb_bus.store(0, std::memory_order_relaxed);
    c.usb_address.store(0, std::memory_order_relaxed);
    c.fault_error.store(0, std::memory_order_relaxed);
    c.stopping.store(false, std::memory_order_relaxed);
    c.file_size = 0;
    // Read back to back, since now_us treats the two origins as the same moment.
    c.steady_origin = steady_us();
    c.system_origin =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    // The header goes out on this thread while no writer exists, so the batch and file_size are
    // free to use and a failed write can be reported as a capture that never started.
    Out out(c.batch);
    section_header(out);
    interface_descriptions(out);
    std::uint8_t record[record_capacity];
    const std::size_t length = start_record(record);
    packet_block(out, capture_records, static_cast<std::uint64_t>(c.system_origin), record, length);
    ++c.written[capture_records];
    if (!write_blocks(c.file, c.batch, out.size(), c.file_size, error)) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", c.path, reason(error));
        ::close(c.file);
        return;
    }

    // Has to precede the writer: stop_on_fault changes running alone, so a fault found before this
    // store would be lost and state would stay running with nobody to drain the ring.
    state.store(running, std::memory_order_release);
    c.writer = start_writer();
    if (c.writer == nullptr) {
        state.store(0, std::memory_order_relaxed);
        log_to(log_warning, log_tag, "Capture to %s not started: %s", c.path, reason(EAGAIN));
        ::close(c.file);
        return;
    }
    log_to(log_info, log_tag, "Capture to %s", c.path);
}

void stop()
{
    std::lock_guard<std::mutex> guard(control);
    if (current.writer == nullptr)
        return;
    // Joined while state is still running. Clearing it first would keep stop_on_fault from marking
    // a fault in the last writes. Without a writer the call has already returned, so a second stop
    // does nothing.
    join_writer();
    // A fault in the last writes is reported here, as no export follows.
    if (state.exchange(0, std::memory_order_acquire) == faulted)
        log_to(log_warning, log_tag, "Capture to %s stopped: %s", current.path,
               reason(current.fault_error.load(std::memory_order_relaxed)));
}

// --- the slow halves ----------------------------------------------------------

namespace detail {

void export_call(Export which, bool returning, const std::uint64_t (&args)[4], std::uint64_t result)
{
    // A cheap look on each export. The writer does not log its fault itself; it is logged on the
    // host's thread that makes the next export call, and take then turns the record away.
    if (state.load(std::memory_order_relaxed) == faulted)
        report_fault();
    Place place;
    if (!take(export_records, place))
        return;
    Out out(place.slot->data);
    out.header(static_cast<std::uint8_t>(which), returning ? 1 : 0);
    for (std::uint64_t arg : args)
        out.u64(arg);
    // On entry there is no result yet, so the field is zero and the record keeps its size.
    out.u64(returning ? result : 0);
    publish(place, out.size());
}

void pause(PauseSite site, DWORD ms)
{
    Place place;
    if (!take(pause_records, place))
        return;
    Out out(place.slot->data);
    out.header(1, static_cast<std::uint8_t>(site));
    out.u32(ms);
    publish(place, out.size());
}

void log_line(const void *sink, bool delivered, const char *tag, const char *format, ...)
{
    Place place;
    if (!take(log_records, place))
        return;
    // The text is made here, on the caller's thread: the arguments do not
    // outlive the call. The host's sink still formats its own.
    char text[text_limit + 1];
    va_list args;
    va_start(args, format);
    // Returns the length the full text would have: a 300-character line gives 300, of which 288
    // are stored. A negative value means the formatting failed, and the text is recorded as empty.
    const int made = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::size_t text_size = made < 0 ? 0 : std::min(static_cast<std::size_t>(made), text_limit);
    const std::size_t tag_size = std::min(std::strlen(tag), tag_limit);
    const std::size_t format_size = std::min(std::strlen(format), format_limit);

    // Bit 0 marks a line the sink did not get, bit 1 a text cut or not made, bit 2 a tag or format
    // cut; an undelivered line with an overlong format has 5.
    std::uint16_t flags = delivered ? 0 : 1;
    if (made < 0 || static_cast<std::size_t>(made) > text_limit)
        flags |= 2;
    if (tag_size < std::strlen(tag) || format_size < std::strlen(format))
        flags |= 4;
    Out out(place.slot->data);
    out.header(1, sink_number(sink));
    out.u16(flags);
    out.u16(static_cast<std::uint16_t>(tag_size));
    out.u16(static_cast<std::uint16_t>(format_size));
    out.u16(static_cast<std::uint16_t>(text_size));
    out.bytes(tag, tag_size);
    out.bytes(format, format_size);
    out.bytes(text, text_size);
    publish(place, out.size());
}

void serial(SerialOp op, SerialOp failed, std::int32_t result, std::uint32_t size, const SerialLine &line,
            const char *port, const void *data, std::size_t data_size)
{
    Place place;
    if (!take(serial_records, place))
        return;
    const std::size_t name_size = std::min(std::strlen(port), port_name_limit);
    // The 48 fixed bytes and the name come first and the data takes the rest: with "COM1" as the
    // port, 444 bytes.
    data_size = std::min(data_size, record_capacity - 48 - name_size);
    Out out(place.slot->data);
    out.header(static_cast<std::uint8_t>(op), op == SerialOp::failure ? static_cast<std::uint8_t>(failed) : 0);
    out.u32(static_cast<std::uint32_t>(result));
    out.u32(size);
    out.u32(line.baud);
    out.u8(line.data_bits);
    out.u8(line.parity);
    out.u8(line.stop_bits);
    out.u8(line.flow);
    for (std::uint32_t timeout : line.timeouts)
        out.u32(timeout);
    out.u16(static_cast<std::uint16_t>(name_size));
    out.u16(static_cast<std::uint16_t>(data_size));
    out.bytes(port, name_size);
    out.bytes(data, data_size);
    publish(place, out.size());
}

// These wrappers have libusb's own names, so the leading :: is what reaches the library; without
// it a wrapper would call itself.
void usb_init()
{
    ::usb_init();
    usb_call(call_init, nullptr, 0);
}

int usb_find_busses()
{
    const int result = ::usb_find_busses();
    // Recorded after the call because the record holds its result, so the time stamp is that of
    // the return.
    usb_call(call_find_busses, nullptr, result);
    return result;
}

int usb_find_devices()
{
    const int result = ::usb_find_devices();
    usb_call(call_find_devices, nullptr, result);
    return result;
}

void bus_scan(unsigned vendor_id, unsigned product_id, const struct usb_device *taken)
{
    // Counted in a walk of its own, because the total stands in the fixed fields before the
    // entries: with 60 devices the record says 60 and lists the first 48.
    std::uint32_t seen = 0;
    for (usb_bus *bus = ::usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            ++seen;
    }
    Place place;
    Out out(nullptr);
    if (!usb_call_fields(place, out, call_bus_scan, nullptr, taken != nullptr ? 1 : 0, vendor_id, product_id, seen, 0))
        return;
    std::size_t entries = 0;
    for (usb_bus *bus = ::usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device != nullptr && entries < bus_scan_entries;
             device = device->next, ++entries) {
            out.u16(device->descriptor.idVendor);
            out.u16(device->descriptor.idProduct);
            out.u16(static_cast<std::uint16_t>(bus->location));
            out.u8(device->devnum);
            out.u8(device == taken ? 1 : 0);
        }
    }
    publish(place, out.size());
}

usb_dev_handle *usb_open(struct usb_device *device)
{
    usb_dev_handle *handle = ::usb_open(device);
    const std::uint32_t bus = bus_of(device);
    // A failed open leaves the old numbers, so later transfers are still recorded under the device
    // opened before.
    if (handle != nullptr) {
        current.usb_bus.store(bus, std::memory_order_relaxed);
        current.usb_address.store(device->devnum, std::memory_order_relaxed);
    }
    // The last argument packs the low 24 bits of the bus above the 8 of the device number: bus 2,
    // device 5 gives 0x205.
    usb_call(call_open, handle, handle != nullptr ? 1 : 0, device->descriptor.idVendor, device->descriptor.idProduct,
             (bus & 0xFFFFFF) << 8 | device->devnum);
    return handle;
}

int usb_set_configuration(usb_dev_handle *handle, int configuration)
{
    const int result = ::usb_set_configuration(handle, configuration);
    usb_call(call_set_configuration, handle, result, static_cast<std::uint32_t>(configuration));
    return result;
}

int usb_claim_interface(usb_dev_handle *handle, int interface)
{
    const int result = ::usb_claim_interface(handle, interface);
    usb_call(call_claim_interface, handle, result, static_cast<std::uint32_t>(interface));
    return result;
}

int usb_set_altinterface(usb_dev_handle *handle, int alternate)
{
    const int result = ::usb_set_altinterface(handle, alternate);
    usb_call(call_set_altinterface, handle, result, static_cast<std::uint32_t>(alternate));
    return result;
}

int usb_reset(usb_dev_handle *handle)
{
    const int result = ::usb_reset(handle);
    usb_call(call_reset, handle, result);
    return result;
}

int usb_close(usb_dev_handle *handle)
{
    const int result = ::usb_close(handle);
    // The handle is no longer valid here, but it is recorded as a number and not followed.
    usb_call(call_close, handle, result);
    return result;
}

int usb_bulk_write(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer(call_bulk_write, handle, endpoint, bytes, size, timeout,
                    [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_bulk_write(h, e, b, s, t); });
}

int usb_bulk_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    return transfer(call_bulk_read, handle, endpoint, bytes, size, timeout,
                    [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_bulk_read(h, e, b, s, t); });
}

int usb_interrupt_read(usb_dev_handle *handle, int endpoint, char *bytes, int size, int timeout)
{
    // The call kind passed here is also what makes transfer record the type as interrupt instead
    // of bulk.
    return transfer(
        call_interrupt_read, handle, endpoint, bytes, size, timeout,
        [](usb_dev_handle *h, int e, char *b, int s, int t) { return ::usb_interrupt_read(h, e, b, s, t); });
}

} // namespace detail
} // namespace capture
