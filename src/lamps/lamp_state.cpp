/*
 * Starts undecided: hd_cabinet counts only once lamps_detected is true.
 */
#include "lamps/lamp_state.h"

std::atomic<bool> lamps_detected{false};
std::atomic<bool> hd_cabinet{false};
std::atomic<bool> extio_override{false};
std::atomic<std::uint32_t> last_p3io_word{0};
