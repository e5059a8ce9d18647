// Module state of the host interface that other subsystems read: the board
// model, the swappable lamp and EXTIO handlers, the log sinks and the locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "kivio.h"
#include "platform/win32.h"

enum class BoardType : std::int32_t { NoBoard = -1, Dragon = 0, Chimera = 1, P2IO = 2 };

using LampWriter = void (*)(std::uint32_t p3io_word);
using ExtioSender = void (*)(const std::uint8_t *frame);

extern std::atomic<BoardType> board_type;
extern std::atomic<LampWriter> lamp_writer;
extern std::atomic<ExtioSender> extio_sender;

// The handler that stands in both pointers while nothing better is installed.
void empty_lamp_writer(std::uint32_t p3io_word);
void empty_extio_sender(const std::uint8_t *frame);

// Finds and sets up the first supported board; true when one was found.
bool detect_board();

// The host's sinks. log_verbose is kept but never called.
extern std::atomic<kiv_io_log_sink> log_verbose;
extern std::atomic<kiv_io_log_sink> log_info;
extern std::atomic<kiv_io_log_sink> log_warning;
extern std::atomic<kiv_io_log_sink> log_error;

// The host formats: every call passes the exact format and its arguments.
template <typename... Args>
void log_to(const std::atomic<kiv_io_log_sink> &sink, const char *tag, const char *format, Args... args)
{
    sink.load(std::memory_order_relaxed)(tag, format, args...);
}

// Created by kiv_io_init, deleted by kiv_io_fini, both in this order.
// Lock order, outer first: pad_lock, lamp_lock, exchange_lock;
// extio_lock, exchange_lock; override_lock is never held with another.
extern CRITICAL_SECTION lamp_lock;
extern CRITICAL_SECTION pad_lock;
extern CRITICAL_SECTION extio_lock;
extern CRITICAL_SECTION exchange_lock;
extern CRITICAL_SECTION override_lock;

class LockGuard {
public:
    explicit LockGuard(CRITICAL_SECTION &section) : section_(section) { EnterCriticalSection(&section_); }
    ~LockGuard() { LeaveCriticalSection(&section_); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    CRITICAL_SECTION &section_;
};
