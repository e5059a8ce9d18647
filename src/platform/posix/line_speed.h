// Inside the POSIX layer: line speeds in bit/s, any value, standard or not.
// Kept apart because the kernel's speed interface cannot share a translation
// unit with <termios.h>.
#pragma once

#include <cstdint>

namespace kivio_posix {

// The output speed of the terminal on fd; false with errno set on failure.
bool get_line_speed(int fd, std::uint32_t &speed);

// Sets both speeds of the terminal on fd to a rate that has no B constant.
bool set_custom_line_speed(int fd, std::uint32_t speed);

} // namespace kivio_posix
