// The EXTIO lamp board on the far end of a serial line, on Windows: it opens
// a COM port of its own, the other end of a null-modem cable from the
// library's port, and serves the same board model from a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extio_model.h"

namespace sim {

class ExtioComBoard {
public:
    // Opens the port ("COM6"); throws std::runtime_error if it cannot.
    explicit ExtioComBoard(const std::string &port);
    ~ExtioComBoard();
    ExtioComBoard(const ExtioComBoard &) = delete;
    ExtioComBoard &operator=(const ExtioComBoard &) = delete;

    // Silent: frames are taken and recorded, never answered.
    void set_silent(bool silent) { silent_.store(silent); }

    const ExtioBoardModel &model() const { return model_; }
    std::vector<ExtioFrame> frames() const { return model_.frames(); }
    std::optional<std::uint32_t> lamps() const { return model_.lamps(); }
    std::size_t answers() const { return answers_.load(); }

    // Waits until the board holds `count` frames; false if the wait ran out.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void read_loop();

    void *handle_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<std::size_t> answers_{0};
    ExtioBoardModel model_;
    std::thread reader_;
};

} // namespace sim
