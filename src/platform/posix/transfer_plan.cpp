#include "transfer_plan.h"

#include <algorithm>
#include <cstdint>

namespace kivio_posix {

namespace {

// per_byte × size + base, 0 meaning no limit. The sum fits 64 bits; it may
// not fit a clock's duration, hence the cut.
std::optional<std::chrono::milliseconds> total_limit(DWORD per_byte, DWORD base, DWORD size)
{
    const std::uint64_t ms = std::uint64_t{per_byte} * size + base;
    if (ms == 0) {
        return std::nullopt;
    }
    const auto longest = static_cast<std::uint64_t>(longest_limit.count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, longest)));
}

} // namespace

ReadPlan read_plan(const COMMTIMEOUTS &t, DWORD size)
{
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        return {ReadEnd::AtOnce, std::nullopt, std::nullopt};
    }
    // The constant alone limits the wait for the first byte; a constant of
    // 0 returns at once with what is there.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant != MAXDWORD) {
        return {ReadEnd::FirstBytes, std::chrono::milliseconds(t.ReadTotalTimeoutConstant), std::nullopt};
    }
    ReadPlan plan{ReadEnd::Filled, total_limit(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, size),
                  std::nullopt};
    // 0 sets no interval limit, and neither does MAXDWORD.
    if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD) {
        plan.interval = std::chrono::milliseconds(t.ReadIntervalTimeout);
    }
    return plan;
}

std::optional<std::chrono::milliseconds> write_limit(const COMMTIMEOUTS &t, DWORD size)
{
    return total_limit(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, size);
}

} // namespace kivio_posix
