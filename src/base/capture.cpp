// The capture's start, its writer thread and its end. The ring, the blocks,
// the records and the file are parts of their own (capture_*.h).
#include "base/capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#ifndef _WIN32
#  include <csignal>
#  include <pthread.h>
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include "base/capture_encode.h"
#include "base/capture_file.h"
#include "base/capture_pcapng.h"
#include "base/capture_ring.h"
#include "base/captured_outside.h"
#include "base/log.h"

namespace capture {

// 0 while no capture runs, else running or faulted. Start stores running with release once the
// ring is ready and take loads it with acquire, so a thread that sees running also sees the slots
// set up.
std::atomic<int> state{0};

namespace {
namespace cf = capture_format;

constexpr std::size_t batch_capacity = 64 * 1024;
constexpr auto writer_period = std::chrono::milliseconds(20);

#ifdef _WIN32
constexpr const char *os_name = "Windows";
constexpr const char *platform_name = "windows";
#else
constexpr const char *os_name = "Linux";
constexpr const char *platform_name = "linux";
#endif

// A forgotten capture must not fill the cabinet's disk: by default it keeps
// four files of 256 MB, the oldest removed (KIVIO_CAPTURE_MAX_MB,
// KIVIO_CAPTURE_FILES; 0 for no limit).
constexpr std::uint64_t default_max_mb = 256;
constexpr std::uint64_t default_files = 4;
constexpr std::uint64_t megabyte = 1000 * 1000;
constexpr std::size_t files_limit = 10000;
// Room kept at the end of a file of the ring for its end record and
// statistics blocks.
constexpr std::size_t end_room = 1024;

// The files of the ring that this process made, oldest first: they outlive
// one capture, so that a host that calls init and fini in a loop keeps no
// more of them than a long capture does.
struct Files {
    char wanted[1024] = {};
    int numbers[files_limit] = {};
    std::size_t first = 0; // of numbers, as a circle
    std::size_t count = 0;
    int next = 0; // the number the next file starts looking from
};

// The writer's and the control's, in static storage with nothing to
// destroy (see the ring).
struct Writer {
    std::int64_t steady_origin = 0; // µs
    std::int64_t system_origin = 0; // µs since 1970
    std::atomic<int> fault_error{0};
    std::atomic<bool> stopping{false};
    char path[1024] = {};

    std::uint8_t *batch = nullptr;
    std::uint32_t tail = 0;
    std::uint64_t written[cf::interface_count] = {};  // in this file
    std::uint64_t pending[cf::interface_count] = {};  // in the batch, not written yet
    std::uint64_t dropped_before[cf::interface_count] = {}; // before this file began
    std::uint64_t turned_away_before = 0;
    std::uint64_t file_size = 0;
    int file = -1;
    std::thread *thread = nullptr;

    // The ring of files: no limit where a bound is 0, and none on a FIFO or
    // device.
    std::uint64_t max_bytes = 0;
    std::size_t max_files = 0;
    bool rotates = false;
    std::uint32_t file_index = 1;
    Files files;
    std::uint8_t head[4096] = {}; // a new file's first blocks
};
constinit Writer current;
// Kept apart from the hot path: taken by start and stop only.
std::mutex control;

const char *reason(int error) { return std::strerror(error); }

bool write_blocks(const std::uint8_t *blocks, std::size_t count, int &error)
{
    return file::write_blocks(current.file, blocks, count, current.file_size, error, current.stopping);
}

// The end record and one statistics block per interface, of this file: what
// was written into it and dropped while it was the file.
void end_blocks(pcapng::Out &out)
{
    const std::uint64_t end = ring::now_us();
    std::uint64_t written = 0;
    std::uint64_t dropped[cf::interface_count];
    for (std::uint16_t i = 0; i < cf::interface_count; ++i) {
        written += current.written[i];
        dropped[i] = ring::dropped(i) - current.dropped_before[i];
    }
    std::uint8_t record[cf::record_capacity];
    const std::size_t length =
        encode::end_record(record, written, dropped, ring::turned_away() - current.turned_away_before);
    pcapng::packet_block(out, cf::capture_interface, end, record, length);
    ++current.written[cf::capture_interface];

    const auto start = static_cast<std::uint64_t>(current.system_origin);
    for (std::uint16_t i = 0; i < cf::interface_count; ++i)
        pcapng::statistics_block(out, i, start, end, {current.written[i] + dropped[i], dropped[i]});
}

// A file's first blocks: the section header, the interfaces and the start
// record, which names the file and its place in the ring.
std::size_t first_blocks(std::uint8_t *into)
{
    Writer &w = current;
    pcapng::Out out(into);
    pcapng::section_header(out, os_name);
    pcapng::interface_descriptions(out);
    std::uint8_t record[cf::record_capacity];
    const std::size_t length =
        encode::start_record(record, w.steady_origin, w.system_origin, platform_name, w.path, w.file_index);
    const std::uint64_t time = w.file_index == 1 ? static_cast<std::uint64_t>(w.system_origin) : ring::now_us();
    pcapng::packet_block(out, cf::capture_interface, time, record, length);
    std::fill(std::begin(w.written), std::end(w.written), 0);
    ++w.written[cf::capture_interface];
    for (std::uint16_t i = 0; i < cf::interface_count; ++i)
        w.dropped_before[i] = ring::dropped(i);
    w.turned_away_before = ring::turned_away();
    return out.size();
}

// Keeps a file made for the ring, and removes the oldest beyond the count.
void keep(int number)
{
    Files &files = current.files;
    if (current.max_files == 0)
        return;
    files.numbers[(files.first + files.count) % files_limit] = number;
    ++files.count;
    while (files.count > current.max_files) {
        char name[sizeof files.wanted + 16];
        if (file::name_of(files.wanted, files.numbers[files.first], name, sizeof name))
            file::remove(name);
        files.first = (files.first + 1) % files_limit;
        --files.count;
    }
}

// Ends this file with its own end blocks and goes on in the next of the
// ring, a file made afresh; the oldest beyond the count is removed.
bool next_file(int &error)
{
    Writer &w = current;
    pcapng::Out out(w.head);
    end_blocks(out);
    if (!write_blocks(w.head, out.size(), error))
        return false;
    file::close(w.file);
    w.file = -1;
    const file::Opened opened = file::make_next(w.files.wanted, w.files.next, w.path, sizeof w.path);
    if (opened.file < 0) {
        error = opened.error != 0 ? opened.error : EEXIST;
        return false;
    }
    w.file = opened.file;
    w.files.next = opened.number + 1;
    w.file_size = 0;
    ++w.file_index;
    keep(opened.number);
    return write_blocks(w.head, first_blocks(w.head), error);
}

// Writes a batch of records, in the next file of the ring when it would
// pass this one's bound.
bool write_records(const std::uint8_t *blocks, std::size_t count, int &error)
{
    Writer &w = current;
    if (w.rotates && w.file_size + count + end_room > w.max_bytes && !next_file(error))
        return false;
    if (!write_blocks(blocks, count, error))
        return false;
    for (std::uint16_t i = 0; i < cf::interface_count; ++i) {
        w.written[i] += w.pending[i];
        w.pending[i] = 0;
    }
    return true;
}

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
    Writer &w = current;
    pcapng::Out out(w.batch);
    int error = 0;
    for (;;) {
        const bool stopping = w.stopping.load(std::memory_order_acquire);
        bool took = false;
        for (const ring::Slot *slot; (slot = ring::published(w.tail)) != nullptr;) {
            if (out.size() + pcapng::largest_packet_block > batch_capacity) {
                if (!write_records(w.batch, out.size(), error))
                    return stop_on_fault(error);
                out = pcapng::Out(w.batch);
            }
            pcapng::packet_block(out, slot->interface, slot->time, slot->data, slot->length);
            ++w.pending[slot->interface];
            ring::release(w.tail);
            ++w.tail;
            took = true;
        }
        if (out.size() > 0) {
            if (!write_records(w.batch, out.size(), error))
                return stop_on_fault(error);
            out = pcapng::Out(w.batch);
        }
        if (stopping)
            break;
        if (!took)
            std::this_thread::sleep_for(writer_period);
    }
    end_blocks(out);
    if (!write_blocks(w.batch, out.size(), error))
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
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
    std::thread *writer = nullptr;
    try {
        writer = new std::thread([] {
            yield_to_the_host();
            write_out();
            file::close(current.file);
            current.file = -1;
        });
    } catch (...) {
        writer = nullptr;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    return writer;
}

void join_writer()
{
    current.stopping.store(true, std::memory_order_release);
    current.thread->join();
    delete current.thread;
    current.thread = nullptr;
}
} // namespace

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

namespace {
// A bound from the environment: unset or empty gives the default; else a
// whole number, which the reason tells when it is not.
bool bound(const char *variable, std::uint64_t fallback, std::uint64_t most, std::uint64_t &value, char *why,
           std::size_t capacity)
{
    const char *text = std::getenv(variable);
    value = fallback;
    if (text == nullptr || text[0] == '\0')
        return true;
    value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > most) {
            std::snprintf(why, capacity, "%s is \"%.32s\", not a whole number up to %llu", variable, text,
                          static_cast<unsigned long long>(most));
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (value > most) {
        std::snprintf(why, capacity, "%s is \"%.32s\", not a whole number up to %llu", variable, text,
                      static_cast<unsigned long long>(most));
        return false;
    }
    return true;
}
} // namespace

void start_from_environment()
{
    const char *wanted = std::getenv("KIVIO_CAPTURE");
    if (wanted == nullptr || wanted[0] == '\0')
        return;
    std::lock_guard<std::mutex> guard(control);
    Writer &w = current;
    if (w.thread != nullptr) {
        if (state.load(std::memory_order_relaxed) == running)
            return;    // kiv_io_init again: the capture goes on
        join_writer(); // one that stopped on a fault and was reported
    }
    state.store(0, std::memory_order_relaxed);

    char why[160];
    std::uint64_t max_mb = 0, max_files = 0;
    if (!bound("KIVIO_CAPTURE_MAX_MB", default_max_mb, 1000 * 1000, max_mb, why, sizeof why) ||
        !bound("KIVIO_CAPTURE_FILES", default_files, files_limit, max_files, why, sizeof why)) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", wanted, why);
        return;
    }
    // A capture after another under the same name goes on with the ring's
    // numbers; under another name it starts a ring of its own.
    Files &files = w.files;
    if (std::strcmp(files.wanted, wanted) != 0) {
        if (std::strlen(wanted) >= sizeof files.wanted) {
            log_to(log_warning, log_tag, "Capture to %s not started: %s", wanted, reason(ENAMETOOLONG));
            return;
        }
        std::snprintf(files.wanted, sizeof files.wanted, "%s", wanted);
        files.first = files.count = 0;
        files.next = 0;
    }
    int error = 0;
    const file::Opened opened = file::open(wanted, files.next, w.path, sizeof w.path);
    w.file = opened.file;
    if (w.file < 0) {
        if (opened.refusal != nullptr)
            log_to(log_warning, log_tag, "Capture to %s not started: %s", w.path, opened.refusal);
        else
            log_to(log_warning, log_tag, "Capture to %s not started: %s", wanted, reason(opened.error));
        return;
    }
    w.max_bytes = max_mb * megabyte;
    w.max_files = static_cast<std::size_t>(max_files);
    w.rotates = opened.made && w.max_bytes != 0;
    w.file_index = 1;
    if (opened.made) {
        files.next = opened.number + 1;
        keep(opened.number);
    }
    // Made by the first capture and kept: a later one reuses them.
    if (w.batch == nullptr)
        w.batch = new (std::nothrow) std::uint8_t[batch_capacity];
    if (!ring::make() || w.batch == nullptr) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", w.path, reason(ENOMEM));
        file::close(w.file);
        return;
    }
    const std::int64_t steady_origin = ring::steady_us();
    w.steady_origin = steady_origin;
    w.system_origin =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ring::reset(steady_origin, w.system_origin);
    encode::reset();
    w.tail = 0;
    w.fault_error.store(0, std::memory_order_relaxed);
    w.stopping.store(false, std::memory_order_relaxed);
    w.file_size = 0;
    std::fill(std::begin(w.pending), std::end(w.pending), 0);

    // The header, the interfaces and the start record, written here, before
    // kiv_io_init returns: a capture cut short at once is still a file.
    if (!write_blocks(w.head, first_blocks(w.head), error)) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", w.path, reason(error));
        file::close(w.file);
        return;
    }

    state.store(running, std::memory_order_release);
    w.thread = start_writer();
    if (w.thread == nullptr) {
        state.store(0, std::memory_order_relaxed);
        log_to(log_warning, log_tag, "Capture to %s not started: %s", w.path, reason(EAGAIN));
        file::close(w.file);
        return;
    }
    put_in_front();
    log_to(log_info, log_tag, "Capture to %s", w.path);
}

void stop()
{
    std::lock_guard<std::mutex> guard(control);
    if (current.thread == nullptr)
        return;
    take_away();
    join_writer();
    // A fault in the last writes is reported here, as no export follows.
    if (state.exchange(0, std::memory_order_acquire) == faulted)
        log_to(log_warning, log_tag, "Capture to %s stopped: %s", current.path,
               reason(current.fault_error.load(std::memory_order_relaxed)));
}

} // namespace capture
