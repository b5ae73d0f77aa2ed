/*
 * Maps a virtual key code to the one character it types unshifted. Letters, digits and number pad
 * digits are computed from their distance to the first key of their range, the rest comes from a
 * table, and unlisted keys give 0.
 */
#include "platform/KeyText.h"

#include "platform/VirtualKeys.h"

namespace platform {

char16_t VirtualKeyCharacter(int vk)
{
    // Relies on the letter codes being consecutive: KEY_A + 2 gives 'c'.
    if (vk >= VK::KEY_A && vk <= VK::KEY_Z)
        return char16_t(u'a' + (vk - VK::KEY_A));
    if (vk >= VK::KEY_0 && vk <= VK::KEY_9)
        return char16_t(u'0' + (vk - VK::KEY_0));
    if (vk >= VK::NUMPAD0 && vk <= VK::NUMPAD9)
        return char16_t(u'0' + (vk - VK::NUMPAD0));
    switch (vk) {
    case VK::BACK: return 8;
    case VK::TAB: return 9;
    case VK::RETURN: return 13;
    case VK::ESCAPE: return 27;
    case VK::SPACE: return 32;
    // Some characters belong to two keys, such as '-' and '.', so the result cannot be turned back
    // into a key.
    case VK::MULTIPLY: return u'*';
    case VK::ADD: return u'+';
    case VK::SUBTRACT: return u'-';
    case VK::DECIMAL: return u'.';
    case VK::DIVIDE: return u'/';
    case VK::OEM_1: return u';';
    case VK::OEM_PLUS: return u'=';
    case VK::OEM_COMMA: return u',';
    case VK::OEM_MINUS: return u'-';
    case VK::OEM_PERIOD: return u'.';
    case VK::OEM_2: return u'/';
    case VK::OEM_3: return u'`';
    case VK::OEM_4: return u'[';
    case VK::OEM_5: return u'\\';
    case VK::OEM_6: return u']';
    case VK::OEM_7: return u'\'';
    case VK::OEM_102: return u'\\';
    default: return 0;
    }
}

} // namespace platform
