#include "extio_model.h"

namespace sim {

std::uint32_t extio_lamp_bits(const ExtioBytes &bytes)
{
    // The masks drop the start marker and unused bits, and the shifts move bits 3 to 6 of byte 0
    // to 27 to 30: 0x88 gives bit 27.
    return (std::uint32_t{bytes[0] & 0x78u} << 24) | (std::uint32_t{bytes[1] & 0x78u} << 16) |
           (std::uint32_t{bytes[2] & 0x40u} << 8);
}

// For 88 08 40 the sum is 0xD0, so byte 3 must be 0x50.
bool extio_checksum_ok(const ExtioBytes &bytes) { return ((bytes[0] + bytes[1] + bytes[2]) & 0x7F) == bytes[3]; }

std::vector<int> lit_lamps(std::uint32_t lamp_bits)
{
    std::vector<int> lit;
    for (int bit = 0; bit < 32; ++bit) {
        if ((lamp_bits >> bit) & 1u)
            lit.push_back(bit);
    }
    return lit;
}

std::vector<std::uint8_t> ExtioBoardModel::take(const std::uint8_t *bytes, std::size_t count)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        received_.push_back(byte);
        if (received_.size() > 4 * kept_frames)
            received_.pop_front();
        if (byte & 0x80) {
            noise_ += partial_.size();
            partial_.assign(1, byte);
            continue;
        }
        if (partial_.empty()) {
            ++noise_;
            continue;
        }
        partial_.push_back(byte);
        if (partial_.size() < 4)
            continue;
        const ExtioBytes frame = {partial_[0], partial_[1], partial_[2], partial_[3]};
        partial_.clear();
        const bool ok = extio_checksum_ok(frame);
        frames_.push_back({frame, ok, std::chrono::steady_clock::now()});
        ++frame_count_;
        if (frames_.size() > kept_frames)
            frames_.pop_front();
        if (ok)
            lamps_ = extio_lamp_bits(frame);
        answers.push_back(ok ? ack : nak);
    }
    return answers;
}

std::vector<ExtioFrame> ExtioBoardModel::frames() const
{
    std::lock_guard lock(mutex_);
    return {frames_.begin(), frames_.end()};
}

std::optional<ExtioFrame> ExtioBoardModel::last_frame() const
{
    std::lock_guard lock(mutex_);
    if (frames_.empty())
        return std::nullopt;
    return frames_.back();
}

std::size_t ExtioBoardModel::frame_count() const
{
    std::lock_guard lock(mutex_);
    return frame_count_;
}

std::optional<std::uint32_t> ExtioBoardModel::lamps() const
{
    std::lock_guard lock(mutex_);
    return lamps_;
}

std::vector<std::uint8_t> ExtioBoardModel::received() const
{
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

std::size_t ExtioBoardModel::noise() const
{
    std::lock_guard lock(mutex_);
    return noise_;
}

void ExtioBoardModel::clear()
{
    std::lock_guard lock(mutex_);
    received_.clear();
    partial_.clear();
    frames_.clear();
    frame_count_ = 0;
    noise_ = 0;
}

} // namespace sim
