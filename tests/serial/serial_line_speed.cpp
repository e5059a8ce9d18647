// Apart from the rest: the kernel's speed interface and <termios.h> cannot
// share a translation unit.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

namespace serial_test {

std::uint32_t terminalSpeed(int fd)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return 0;
    }
    return settings.c_ospeed;
}

} // namespace serial_test
