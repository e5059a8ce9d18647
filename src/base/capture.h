// The capture: when KIVIO_CAPTURE names a file at kiv_io_init, what the
// library does (libusb calls, EXTIO serial operations, pauses, log lines,
// export calls) goes into that file as pcapng, laid out in docs/capture.md.
//
// Each place that records tests capture::on() first: while no capture runs
// that is one relaxed atomic load and nothing else. A record is built in a
// place of a ring made at start, on the calling thread, and written to the
// file by the writer thread; a full ring drops the record and counts it, so
// no caller ever waits for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace capture {

// 0: no capture; 1: one runs; 2: it stopped on a write fault that the next
// export call reports.
extern std::atomic<int> state;

inline bool on() { return state.load(std::memory_order_relaxed) != 0; }

// Starts a capture into the file KIVIO_CAPTURE names, if it names one and no
// capture runs; failures are logged as one warning and leave it off.
void start_from_environment();
// Ends the capture under way, if any: waits for the writer to write out what
// is left and the end of the file.
void stop();

// The numbers of the records, as docs/capture.md gives them.
enum class Export : std::uint8_t { set_loggers = 1, init, read_pad, set_lights_p3io, set_lights_extio, fini };
enum class PauseSite : std::uint8_t { poll = 1, exchange, startup, pass_through };
enum class SerialOp : std::uint8_t {
    change_port = 1,
    set_baud,
    set_timeouts,
    open,
    close,
    write,
    read,
    failure,
};

// The line of the serial port as a record shows it.
struct SerialLine {
    std::uint32_t baud;
    std::uint8_t data_bits;
    std::uint8_t parity;
    std::uint8_t stop_bits;
    std::uint8_t flow;
    std::uint32_t timeouts[5];
};

// The slow halves, called only when on() said so.
namespace detail {
void export_call(Export which, bool returning, const std::uint64_t (&args)[4], std::uint64_t result);
void pause(PauseSite site, DWORD ms);
void log_line(const void *sink, bool delivered, const char *tag, const char *format, ...);
void serial(SerialOp op, SerialOp failed, std::int32_t result, std::uint32_t size, const SerialLine &line,
            const char *port, const void *data, std::size_t data_size);
} // namespace detail

// One export call: its entry is recorded when it is made, its return when it
// goes out of scope, with the result handed to returns(). One load of the
// state per call; a write fault is reported here, on the host's thread.
class ExportCall {
public:
    explicit ExportCall(Export which, std::uint64_t a0 = 0, std::uint64_t a1 = 0, std::uint64_t a2 = 0,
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
    Export which_;
    std::uint64_t args_[4];
    std::uint64_t result_ = 0;
    bool captured_;
};

inline void pause(PauseSite site, DWORD ms)
{
    if (on()) [[unlikely]]
        detail::pause(site, ms);
    Sleep(ms);
}

} // namespace capture
