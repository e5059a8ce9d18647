#include "lamps/lamp_state.h"

std::atomic<bool> lamps_detected{false};
std::atomic<bool> hd_cabinet{false};
std::atomic<bool> extio_override{false};
std::atomic<std::uint32_t> last_p3io_word{0};

// Escape: the one store made without override_lock, on purpose (lamp_state.h).
void reset_extio_override() NO_THREAD_SAFETY_ANALYSIS { extio_override.store(true); }
