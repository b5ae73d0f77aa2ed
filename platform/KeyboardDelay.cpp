/*
 * Keeps one process-wide number, 1 at first, in an atomic shared between threads.
 */
#include "platform/KeyboardDelay.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> g_delay{1};
}

int KeyboardDelay()
{
    return g_delay.load();
}

void SetKeyboardDelay(int delay)
{
    g_delay.store(delay);
}

} // namespace platform
