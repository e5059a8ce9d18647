// The capture: when KIVIO_CAPTURE names a file at kiv_io_init, what the
// library does (libusb calls, EXTIO serial operations, pauses, log lines,
// export calls) goes into that file as pcapng, laid out in docs/capture.md
// and format/capture_format.h.
//
// What the library does to the world outside is recorded by the capture's
// table of operations, in front of base/outside.h's while a capture runs.
// The exports and the log sinks test capture::on() first: while no capture runs
// that is one relaxed atomic load and nothing else. A record is built in a
// place of a ring (base/capture_ring.h), on the calling thread, and written
// to the file by the writer thread; a full ring drops the record and counts
// it, so no caller ever waits for the disk. The layers above name their own
// records (which export, which pause, which serial operation) with the kinds
// of the format; the capture knows none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/capture_format.h"
#include "platform/win32.h"

namespace capture {

// 0: no capture; running; faulted: it stopped on a write fault that the
// next export call reports.
inline constexpr int running = 1;
inline constexpr int faulted = 2;
extern std::atomic<int> state;

inline bool on() { return state.load(std::memory_order_relaxed) != 0; }

// Starts a capture into the file KIVIO_CAPTURE names, if it names one and no
// capture runs; failures are logged as one warning and leave it off.
void start_from_environment();
// Ends the capture under way, if any: waits for the writer to write out what
// is left and the end of the file.
void stop();

// The slow halves, called only when on() said so. Kinds, sites and
// operations are the caller's, numbered as the format numbers them.
namespace detail {
void export_call(std::uint8_t which, bool returning, const std::uint64_t (&args)[4], std::uint64_t result);
void pause(std::uint8_t site, DWORD ms);
void turned_away();
// A driver lock taken: which (capture_format::pause::Lock), and whether by a try.
void lock_taken(std::uint8_t which, bool by_try);
void log_line(const void *sink, bool delivered, const char *tag, const char *format, ...);
// The four settings as load_settings stored them; from_file: read from the
// file, not the defaults.
void settings(bool from_file, const char *const (&values)[4]);
void serial(std::uint8_t op, std::uint8_t failed, std::int32_t result, std::uint32_t size,
            const capture_format::serial::Line &line, const char *port, const void *data, std::size_t data_size);
} // namespace detail

// One export call: its entry is recorded when it is made, its return when it
// goes out of scope, with the result handed to returns(). One load of the
// state per call; a write fault is reported here, on the host's thread.
class ExportCall {
public:
    explicit ExportCall(std::uint8_t which, std::uint64_t a0 = 0, std::uint64_t a1 = 0, std::uint64_t a2 = 0,
                        std::uint64_t a3 = 0)
        : which_(which), args_{a0, a1, a2, a3}, captured_(on())
    {
        if (captured_) [[unlikely]]
            detail::export_call(which_, false, args_, 0);
    }
    ~ExportCall()
    {
        if (captured_) [[unlikely]]
            detail::export_call(which_, true, args_, result_);
    }
    ExportCall(const ExportCall &) = delete;
    ExportCall &operator=(const ExportCall &) = delete;

    template <typename T>
    T returns(T result)
    {
        result_ = static_cast<std::uint64_t>(result);
        return result;
    }

private:
    std::uint8_t which_;
    std::uint64_t args_[4];
    std::uint64_t result_ = 0;
    bool captured_;
};

// A pad or lamp call the exports' gate turned away (an init or fini at
// work): a host polling through a detection makes thousands, so they are
// counted for the end record instead of recorded.
inline void turned_away()
{
    if (on()) [[unlikely]]
        detail::turned_away();
}

} // namespace capture
