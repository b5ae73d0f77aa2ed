// Line rates beyond the fixed table of <termios.h>, through the kernel's
// termios2 calls. Kept apart because <asm/termbits.h> and <termios.h>
// define the same names and cannot share a file.
#pragma once

#include <cstdint>

namespace platform {

// A terminal's settings as the kernel holds them, rates as plain numbers.
struct LineSettings2 {
    uint32_t iflag = 0;
    uint32_t oflag = 0;
    uint32_t cflag = 0;
    uint32_t lflag = 0;
    uint32_t inputSpeed = 0;
    uint32_t outputSpeed = 0;
};

// Reads the settings (TCGETS2); false with errno set when that fails.
bool GetLineSettings2(int fd, LineSettings2 &settings);

// Sets both rates to any number of bits per second (BOTHER) and leaves every
// other setting as it is; false with errno set when the call fails.
bool SetLineSpeed(int fd, uint32_t bitsPerSecond);

} // namespace platform
