/*
 * Reads and changes terminal settings through ioctls that carry line rates as plain numbers.
 */
#include "platform/Termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform {

bool GetLineSettings2(int fd, LineSettings2 &settings)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    settings.iflag = t.c_iflag;
    settings.oflag = t.c_oflag;
    settings.cflag = t.c_cflag;
    settings.lflag = t.c_lflag;
    settings.inputSpeed = t.c_ispeed;
    settings.outputSpeed = t.c_ospeed;
    return true;
}

bool SetLineSpeed(int fd, uint32_t bitsPerSecond)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    // The input rate's code sits IBSHIFT bits above the output's. Both are cleared first, or bits
    // of the old code would mix with BOTHER.
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = bitsPerSecond;
    t.c_ospeed = bitsPerSecond;
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace platform
