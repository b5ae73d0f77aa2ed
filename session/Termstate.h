// The state the VT100-family emulator's control functions act on: cursor,
// scrolling region, modes, character sets, the pen (attributes and colour),
// the saved cursor and the tab stops. It holds no cells.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace TermMode {
enum : uint32_t {
    KeyboardAction = 0x1,
    Insert = 0x2,
    SendReceive = 0x4,
    LineFeedNewLine = 0x8,
    CursorKeysApp = 0x10,
    VT52 = 0x20,
    Columns132 = 0x40,
    SmoothScroll = 0x80,
    ReverseScreen = 0x100,
    Origin = 0x200,
    AutoWrapOff = 0x400,
    AutoRepeat = 0x800,
    PrintFormFeed = 0x1000,
    PrintExtent = 0x2000,
    CursorHidden = 0x4000,
    KeypadApp = 0x10000,
    CursorBlinkShown = 0x20000,
    TextBlinkHidden = 0x80000,
    Led1 = 0x100000,
    Leds = 0xF00000,
    PFKeysOnKeypad = 0x1000000,
    NewLine = 0x2000000,
    KeyRepeating = 0x40000000,
    Selecting = 0x80000000,
};
}

// What a G0, G1 or G2 slot can hold.
namespace TermCharset {
enum : uint8_t { UnitedKingdom = 0, USASCII = 1, DECGraphics = 2, AltROM = 3, AltROMGraphics = 4 };
}

class TermState {
public:
    static constexpr uint32_t ShiftOut = 0x100; // in attributes: G1 is in use
    static constexpr uint16_t DefaultColour = 7;

    // The DEC special graphics characters "_" to "~" as the Unicode
    // characters xterm shows them as: blank, diamond, checkerboard, the
    // HT, FF, CR, LF symbols, degree, plus-minus, the NL and VT symbols,
    // the four corners and the crossing, scan lines 1, 3, 5 (the
    // horizontal line), 7 and 9, the four tees, the vertical bar,
    // less-or-equal, greater-or-equal, pi, not-equal, pound, centred dot.
    static constexpr std::array<uint16_t, 32> DECGraphicsCharacters = {
        0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
        0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
        0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
    // Every byte as the graphics set shows it: the characters above for
    // "_" to "~", the byte itself for the others.
    static constexpr std::array<uint16_t, 256> GraphicsByTheByte = [] {
        std::array<uint16_t, 256> table{};
        for (size_t c = 0; c < table.size(); ++c)
            table[c] = c >= 0x5F && c <= 0x7E ? DECGraphicsCharacters[c - 0x5F] : uint16_t(c);
        return table;
    }();
    // The character as the active set shows it: the United Kingdom set
    // shows "#" as the pound sign (U+00A3), DEC special graphics as their
    // Unicode characters, so that a cell holding one is never taken for a
    // Latin-1 letter received as text.
    static uint16_t Map(uint8_t set, uint16_t code)
    {
        if (set == TermCharset::UnitedKingdom && code == '#')
            return 0xA3;
        if (set == TermCharset::DECGraphics && code < 0x80)
            return GraphicsByTheByte[code];
        return code;
    }
    // Map for a byte in the DEC special graphics set, by one look-up.
    static uint16_t MapGraphicsByte(uint8_t code) { return GraphicsByTheByte[code]; }
    uint8_t ActiveSet() const { return charsets[(attributes & ShiftOut) ? 1 : 0]; }
    uint16_t Map(uint16_t code) const { return Map(ActiveSet(), code); }
    // False when the active set shows every character as it is.
    bool MapsCharacters() const
    {
        const uint8_t set = ActiveSet();
        return set == TermCharset::UnitedKingdom || set == TermCharset::DECGraphics;
    }
    // The rendition new cells get.
    uint8_t Pen() const { return uint8_t(attributes & 0xFF); }

    // ESC ( ) * followed by the final byte; unknown finals change nothing.
    void Designate(int which, uint8_t finalByte);
    void SetModeBits(uint32_t bits, bool on) { mode = on ? (mode | bits) : (mode & ~bits); }
    void SaveCursor(bool withCharsets);
    void RestoreCursor(bool withCharsets, int rows, int columns);
    // Keeps the cursor on the screen (inside the region in origin mode); a
    // pending wrap is cancelled.
    void ClampCursor(int rows, int columns);
    // Full reset of the pen, cursor, region, sets, tabs and modes.
    void Reset(int rows, int columns);
    // Soft reset (DECSTR), as xterm does it: the modes a program may leave
    // set (hidden cursor, insert, origin, no wrap, the keypad and cursor
    // key modes, keyboard lock), the region, the pen, the character sets
    // and the saved cursor go back to their start; the screen, the cursor
    // and the tab stops stay.
    void SoftReset(int rows);
    void DefaultTabStops(int columns, int fromColumn = 0);
    // SGR with the given parameters. wide is the colour form in use; the
    // first 256-colour value above 15 in the 8-bit form calls switchToWide,
    // which converts the store and this state's colours.
    void SelectGraphicRendition(const uint32_t *params, int count, bool supports256, bool wide,
                                const std::function<void()> &switchToWide);
    // SGR in the 8-bit colour form from the table of what each parameter
    // does to the pen alone; false, changing nothing, when a parameter is
    // not in it (64 and above) or takes further parameters (38, 48).
    bool SelectNarrowRendition(const uint32_t *params, int count);
    // What such an SGR does to the pen, whatever the pen was: the
    // attributes and the colour each go through one AND and one OR.
    struct PenChange {
        uint32_t attributesAnd = ~0u;
        uint32_t attributesOr = 0;
        uint16_t colourAnd = 0xFFFF;
        uint16_t colourOr = 0;
    };
    static bool NarrowPenChange(const uint32_t *params, int count, PenChange &change);
    void ChangePen(const PenChange &change)
    {
        attributes = (attributes & change.attributesAnd) | change.attributesOr;
        colour = uint16_t((colour & change.colourAnd) | change.colourOr);
    }
    // Converts the pen and the saved colour to the 16-bit form.
    void WidenColours(uint16_t (*widen)(uint16_t));

    int cursorColumn = 0; // may stand one past the last usable column: a wrap is pending
    int cursorRow = 0;
    int regionTop = 0;
    int regionBottom = 23;
    std::array<uint8_t, 3> charsets{TermCharset::USASCII, TermCharset::USASCII, TermCharset::USASCII};
    uint32_t attributes = 0;
    uint16_t colour = DefaultColour;
    struct SavedCursor {
        uint32_t attributes = 0;
        uint16_t colour = DefaultColour;
        int column = 0;
        int row = 0;
        uint8_t g0 = TermCharset::USASCII;
        uint8_t g1 = TermCharset::USASCII;
    } saved;
    bool alternateScreen = false;
    uint32_t mode = TermMode::AutoRepeat;
    std::vector<uint8_t> tabs; // one per column and one more; 1 = a stop

private:
    void SetForegroundBasic(int value, bool wide);
    void SetColour256(bool background, uint32_t value, bool &wide, const std::function<void()> &switchToWide);
};
