// A capture read from the path an operator gives the replay: a file, a
// FIFO that a capture is written into as it runs (KIVIO_CAPTURE=fifo), a
// device. Nothing waits for ever: a FIFO waits a few seconds for its writer,
// saying so, and reading ends as soon as stop is set (the replay's SIGINT
// and SIGTERM).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture_file.h"

namespace sim {

struct CaptureOpening {
    std::chrono::milliseconds writer_wait{5000};
    const std::atomic<bool> *stop = nullptr;
    std::function<void(const std::string &)> say; // "waiting up to 5 s for a writer to PATH"
};

// Throws CaptureError as read_capture does, and when the FIFO has no writer
// in time ("no writer came to PATH within 5 s") or stop is set
// ("interrupted").
CaptureFile open_capture(const std::string &path, const CaptureOpening &opening);

// As open_capture, one packet at a time: the FIFO's wait and stop hold while the packets are read.
// The reader keeps a copy of the opening: stop (and what say refers to) must outlive it.
std::unique_ptr<CaptureReader> open_capture_reader(const std::string &path, const CaptureOpening &opening);

} // namespace sim
