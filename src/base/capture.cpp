// The capture's start, its writer thread and its end. The ring, the blocks,
// the records and the file are parts of their own (capture_*.h).
#include "base/capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The writer's and the control's, in static storage with nothing to
// destroy (see the ring).
struct Writer {
    std::int64_t system_origin = 0; // µs since 1970
    std::atomic<int> fault_error{0};
    std::atomic<bool> stopping{false};
    char path[1024] = {};

    std::uint8_t *batch = nullptr;
    std::uint32_t tail = 0;
    std::uint64_t written[cf::interface_count] = {};
    std::uint64_t file_size = 0;
    int file = -1;
    std::thread *thread = nullptr;
};
constinit Writer current;
// Kept apart from the hot path: taken by start and stop only.
std::mutex control;

const char *reason(int error) { return std::strerror(error); }

bool write_blocks(const std::uint8_t *blocks, std::size_t count, int &error)
{
    return file::write_blocks(current.file, blocks, count, current.file_size, error, current.stopping);
}

// The end record and one statistics block per interface.
void end_blocks(pcapng::Out &out)
{
    const std::uint64_t end = ring::now_us();
    std::uint64_t written = 0;
    std::uint64_t dropped[cf::interface_count];
    for (std::uint16_t i = 0; i < cf::interface_count; ++i) {
        written += current.written[i];
        dropped[i] = ring::dropped(i);
    }
    std::uint8_t record[cf::record_capacity];
    const std::size_t length = encode::end_record(record, written, dropped);
    pcapng::packet_block(out, cf::capture_interface, end, record, length);
    ++current.written[cf::capture_interface];

    const auto start = static_cast<std::uint64_t>(current.system_origin);
    for (std::uint16_t i = 0; i < cf::interface_count; ++i)
        pcapng::statistics_block(out, i, start, end, {current.written[i] + dropped[i], dropped[i]});
}

void stop_on_fault(int error)
{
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
                if (!write_blocks(w.batch, out.size(), error))
                    return stop_on_fault(error);
                out = pcapng::Out(w.batch);
            }
            pcapng::packet_block(out, slot->interface, slot->time, slot->data, slot->length);
            ++w.written[slot->interface];
            ring::release(w.tail);
            ++w.tail;
            took = true;
        }
        if (out.size() > 0) {
            if (!write_blocks(w.batch, out.size(), error))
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

void report_fault()
{
    int expected = faulted;
    if (state.compare_exchange_strong(expected, 0, std::memory_order_acquire))
        log_to(log_warning, log_tag, "Capture to %s stopped: %s", current.path,
               reason(current.fault_error.load(std::memory_order_relaxed)));
}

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

    int error = 0;
    w.file = file::open(wanted, w.path, sizeof w.path, error);
    if (w.file < 0) {
        log_to(log_warning, log_tag, "Capture to %s not started: %s", wanted, reason(error));
        return;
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
    w.system_origin =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ring::reset(steady_origin, w.system_origin);
    encode::reset();
    w.tail = 0;
    std::fill(std::begin(w.written), std::end(w.written), 0);
    w.fault_error.store(0, std::memory_order_relaxed);
    w.stopping.store(false, std::memory_order_relaxed);
    w.file_size = 0;

    // The header, the interfaces and the start record, written here, before
    // kiv_io_init returns: a capture cut short at once is still a file.
    pcapng::Out out(w.batch);
    pcapng::section_header(out, os_name);
    pcapng::interface_descriptions(out);
    std::uint8_t record[cf::record_capacity];
    const std::size_t length = encode::start_record(record, steady_origin, w.system_origin, platform_name, w.path);
    pcapng::packet_block(out, cf::capture_interface, static_cast<std::uint64_t>(w.system_origin), record, length);
    ++w.written[cf::capture_interface];
    if (!write_blocks(w.batch, out.size(), error)) {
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
