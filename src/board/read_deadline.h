// The end in time of a run of reads: as long as its reads would take if each
// waited out its whole time-out, which is what a silent board costs. Each
// read is given only what is left, so however a board trickles its bytes in,
// the run is over by then.
#pragma once

#include <chrono>

class ReadDeadline {
public:
    ReadDeadline(int reads, int read_timeout_ms)
        : read_timeout_ms_(read_timeout_ms), end_(Clock::now() + std::chrono::milliseconds(reads * read_timeout_ms))
    {
    }

    // The time-out for the next read: what is left, rounded up, but no more
    // than one read's own and at least 1 ms, since libusb takes 0 for "no
    // time-out at all". A read asked for is always made.
    int next_timeout_ms() const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left >= read_timeout_ms_ ? read_timeout_ms_ : left < 1 ? 1 : static_cast<int>(left);
    }

    bool passed() const { return Clock::now() >= end_; }

private:
    using Clock = std::chrono::steady_clock;

    int read_timeout_ms_;
    Clock::time_point end_;
};
