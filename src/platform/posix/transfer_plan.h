// Inside the POSIX layer: what the COMMTIMEOUTS of a port make of one read
// or write of a given size. Pure: ReadFile and WriteFile take the start
// time and wait on the limits the plan gives.
#pragma once

#include "win32_comm.h"

#include <chrono>
#include <optional>

namespace kivio_posix {

// The longest limit a plan holds; longer ones are cut to it. It still
// outlasts any caller, and a steady clock's time point plus it stays in range.
inline constexpr std::chrono::milliseconds longest_limit =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()) / 2;

enum class ReadEnd {
    Filled,     // when the buffer is full or a limit passes
    FirstBytes, // as soon as anything came, or the limit passes
    AtOnce,     // with whatever is waiting, without a wait
};

struct ReadPlan {
    ReadEnd end;
    std::optional<std::chrono::milliseconds> total;    // from the start of the call; none: no limit
    std::optional<std::chrono::milliseconds> interval; // longest wait between two bytes; none: no limit
};

ReadPlan read_plan(const COMMTIMEOUTS &limits, DWORD size);

// The limit of a write of `size` bytes from the start of the call; none: no limit.
std::optional<std::chrono::milliseconds> write_limit(const COMMTIMEOUTS &limits, DWORD size);

} // namespace kivio_posix
