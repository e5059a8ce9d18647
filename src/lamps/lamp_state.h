// What the lamp writers have learnt about the cabinet, shared with the input
// poll and the EXTIO export.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<bool> lamps_detected;
extern std::atomic<bool> hd_cabinet;
extern std::atomic<bool> extio_override;
extern std::atomic<std::uint32_t> last_p3io_word;
