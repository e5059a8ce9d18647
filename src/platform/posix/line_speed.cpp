/*
 * Reads and sets a terminal's speed as a plain number through the kernel's termios2 calls; setting
 * starts from the current settings, so the rest of them survive.
 */
#include "line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kivio_posix {

bool get_line_speed(int fd, std::uint32_t &speed)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // Written only on success; a failed call leaves the caller's value alone.
    speed = settings.c_ospeed;
    return true;
}

bool set_custom_line_speed(int fd, std::uint32_t speed)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // BOTHER takes the speeds from the numeric fields; input follows output.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER;
    settings.c_ospeed = speed;
    settings.c_ispeed = speed;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

} // namespace kivio_posix
