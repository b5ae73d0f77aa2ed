// Windows virtual-key values: stored keyboard schemes and the key encoding
// speak these numbers, so the session window translates toolkit key events
// into them.
#pragma once

#include <cstdint>

namespace VK {
enum : int {
    LBUTTON = 0x01, RBUTTON = 0x02, CANCEL = 0x03, MBUTTON = 0x04,
    BACK = 0x08, TAB = 0x09, CLEAR = 0x0C, RETURN = 0x0D,
    SHIFT = 0x10, CONTROL = 0x11, MENU = 0x12, PAUSE = 0x13, CAPITAL = 0x14,
    ESCAPE = 0x1B, SPACE = 0x20, PRIOR = 0x21, NEXT = 0x22, END = 0x23, HOME = 0x24,
    LEFT = 0x25, UP = 0x26, RIGHT = 0x27, DOWN = 0x28, SELECT = 0x29, PRINT = 0x2A,
    EXECUTE = 0x2B, SNAPSHOT = 0x2C, INSERT = 0x2D, DELETE_ = 0x2E, HELP = 0x2F,
    KEY_0 = 0x30, KEY_9 = 0x39, KEY_A = 0x41, KEY_Z = 0x5A,
    LWIN = 0x5B, RWIN = 0x5C, APPS = 0x5D, SLEEP = 0x5F,
    NUMPAD0 = 0x60, NUMPAD1, NUMPAD2, NUMPAD3, NUMPAD4, NUMPAD5, NUMPAD6, NUMPAD7, NUMPAD8, NUMPAD9,
    MULTIPLY = 0x6A, ADD = 0x6B, SEPARATOR = 0x6C, SUBTRACT = 0x6D, DECIMAL = 0x6E, DIVIDE = 0x6F,
    F1 = 0x70, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    NUMLOCK = 0x90, SCROLL = 0x91,
    LSHIFT = 0xA0, RSHIFT = 0xA1, LCONTROL = 0xA2, RCONTROL = 0xA3, LMENU = 0xA4, RMENU = 0xA5,
    OEM_1 = 0xBA, OEM_PLUS = 0xBB, OEM_COMMA = 0xBC, OEM_MINUS = 0xBD, OEM_PERIOD = 0xBE,
    OEM_2 = 0xBF, OEM_3 = 0xC0, OEM_4 = 0xDB, OEM_5 = 0xDC, OEM_6 = 0xDD, OEM_7 = 0xDE,
    OEM_8 = 0xDF, OEM_102 = 0xE2,
};
} // namespace VK

// The modifier byte shared by the session window, the key encoding and the
// input schemes. AltGr is RightAlt and never counts as Ctrl.
namespace KeyMod {
enum : uint8_t { Shift = 0x1, LeftAlt = 0x2, Ctrl = 0x4, RightAlt = 0x8 };
}
