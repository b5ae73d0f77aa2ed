// The character a virtual key types with no modifier held, on the US
// keyboard layout stored input schemes were made with.
#pragma once

namespace platform {

// 0 when the key types no character.
char16_t VirtualKeyCharacter(int virtualKey);

} // namespace platform
