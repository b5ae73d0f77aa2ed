// The keyboard repeat delay the game shortens while it runs. The desktop's
// own repeat setting is not ours to change, so the value lives in this
// process only: setting it never touches the system.
#pragma once

namespace platform {

// The delay, 0 (shortest) to 3, as the game saves and restores it.
int KeyboardDelay();
void SetKeyboardDelay(int delay);

} // namespace platform
