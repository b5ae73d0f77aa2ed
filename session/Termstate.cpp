/*
 * Carries out the control functions that change terminal state without touching cells. The colour
 * word has two layouts: the 8-bit form keeps the foreground in the low four bits and the
 * background in the next four, the wide form gives each a byte. In the 8-bit form SGR runs on one
 * table of AND and OR steps: one method applies a sequence whole or not at all, one folds it into
 * a single change, and the general one goes parameter by parameter, handles 38 and 48 and may go
 * over to the wide form midway.
 */
#include "session/Termstate.h"

#include "session/Termcells.h"

#include <algorithm>
#include <array>

namespace {

// What an SGR parameter below 64 other than 38 and 48 does in the 8-bit
// colour form, as masks: the parameters of a coloured listing vary from one
// sequence to the next, and a jump on each mispredicts.
struct NarrowStep {
    // The AND is applied before the OR. These defaults change nothing, so a parameter that the
    // table below does not fill in is ignored.
    uint32_t attributesAnd = ~0u;
    uint32_t attributesOr = 0;
    uint16_t colourAnd = 0xFFFF;
    uint16_t colourOr = 0;
};

constexpr std::array<NarrowStep, 64> NarrowSteps = [] {
    std::array<NarrowStep, 64> steps{};
    // The character set in use (shift out) is no rendition.
    steps[0] = {~0xFFu, 0, 0, TermState::DefaultColour};
    // Intensity is bit 3 of the foreground: 1 turns colour 0x47 into 0x4F, and 22 turns it back.
    steps[1].colourOr = 8;
    steps[2].colourAnd = steps[21].colourAnd = steps[22].colourAnd = uint16_t(~8u);
    steps[4].attributesOr = TermRendition::Underline;
    steps[5].attributesOr = TermRendition::Blink;
    steps[7].attributesOr = TermRendition::Reverse;
    steps[24].attributesAnd = ~uint32_t(TermRendition::Underline);
    steps[25].attributesAnd = ~uint32_t(TermRendition::Blink);
    steps[27].attributesAnd = ~uint32_t(TermRendition::Reverse);
    for (uint16_t v = 0; v < 8; ++v) {
        // 0xF8 keeps the background and the intensity bit, so 1 and 31 give foreground 9 in either
        // order.
        steps[30 + v] = {~0u, 0, 0xF8, v};
        // 0x8F keeps the foreground and the top background bit: 44 turns 0x17 into 0x47.
        steps[40 + v] = {~0u, 0, 0x8F, uint16_t(v << 4)};
    }
    steps[39] = {~uint32_t(TermRendition::Underline), 0, 0xF8, 7};
    // Clears the whole background, with the top bit that 40 would keep.
    steps[49].colourAnd = 0x0F;
    return steps;
}();

} // namespace

// which must be 0 to 2, as it indexes the three slots directly.
void TermState::Designate(int which, uint8_t finalByte)
{
    uint8_t &slot = charsets[size_t(which)];
    switch (finalByte) {
    case '0': slot = TermCharset::DECGraphics; break;
    case '1': slot = TermCharset::AltROM; break;
    case '2': slot = TermCharset::AltROMGraphics; break;
    case 'A': slot = TermCharset::UnitedKingdom; break;
    case 'B': slot = TermCharset::USASCII; break;
    default: break;
    }
}

// The attributes carry the shift-out bit, so whether G0 or G1 is in use is saved even when the
// sets are not. G2 and the origin mode are not part of it.
void TermState::SaveCursor(bool withCharsets)
{
    saved.attributes = attributes;
    saved.colour = colour;
    saved.column = cursorColumn;
    saved.row = cursorRow;
    if (withCharsets) {
        saved.g0 = charsets[0];
        saved.g1 = charsets[1];
    }
}

void TermState::RestoreCursor(bool withCharsets, int rows, int columns)
{
    attributes = saved.attributes;
    colour = saved.colour;
    cursorColumn = saved.column;
    cursorRow = saved.row;
    if (withCharsets) {
        charsets[0] = saved.g0;
        charsets[1] = saved.g1;
    }
    // The size, the region or the origin mode may have changed since the save.
    ClampCursor(rows, columns);
}

// std::clamp needs a lower bound no greater than the upper one, so rows and columns must be at
// least 1 and regionTop at most regionBottom. On 80 columns a pending wrap at column 80 goes back
// to 79.
void TermState::ClampCursor(int rows, int columns)
{
    if (mode & TermMode::Origin)
        cursorRow = std::clamp(cursorRow, regionTop, regionBottom);
    else
        cursorRow = std::clamp(cursorRow, 0, rows - 1);
    cursorColumn = std::clamp(cursorColumn, 0, columns - 1);
}

void TermState::Reset(int rows, int columns)
{
    cursorColumn = 0;
    cursorRow = 0;
    regionTop = 0;
    regionBottom = rows - 1;
    attributes = 0;
    colour = DefaultColour;
    DefaultTabStops(columns);
    charsets[0] = charsets[1] = TermCharset::USASCII;
    // Assigns the whole word, so every other mode goes off.
    mode = TermMode::AutoRepeat;
}

void TermState::SoftReset(int rows)
{
    // Modes outside this list, such as 132 columns and auto-repeat, keep their value.
    SetModeBits(TermMode::CursorHidden | TermMode::Insert | TermMode::Origin | TermMode::AutoWrapOff |
                    TermMode::KeypadApp | TermMode::CursorKeysApp | TermMode::KeyboardAction,
                false);
    regionTop = 0;
    regionBottom = rows - 1;
    // Drops the shift-out bit as well, so G0 is in use again.
    attributes = 0;
    colour = DefaultColour;
    charsets = {TermCharset::USASCII, TermCharset::USASCII, TermCharset::USASCII};
    saved = SavedCursor{};
}

// resize keeps the stops already there, and those left of fromColumn are not rewritten: going to
// 132 columns with fromColumn 80 sets 80, 88 and so on up to 128. The one extra entry makes the
// index columns valid for the last step of the loop.
void TermState::DefaultTabStops(int columns, int fromColumn)
{
    tabs.resize(size_t(columns) + 1);
    for (int c = fromColumn; c <= columns; ++c)
        tabs[size_t(c)] = (c > 0 && c % 8 == 0) ? 1 : 0;
}

// The saved colour must go along, because RestoreCursor puts it back without converting it.
void TermState::WidenColours(uint16_t (*widen)(uint16_t))
{
    colour = widen(colour);
    saved.colour = widen(saved.colour);
}

// value is 0 to 7. In the wide form a foreground below 16 keeps its intensity bit, so 12 with
// value 1 becomes 9; a higher one is a palette number without such a bit, so 200 becomes 1.
void TermState::SetForegroundBasic(int value, bool wide)
{
    if (!wide) {
        colour = uint16_t((colour & 0xF8) | value);
        return;
    }
    const uint16_t fg = colour & 0xFF;
    const uint16_t next = fg < 16 ? uint16_t((fg & 8) | value) : uint16_t(value);
    colour = uint16_t((colour & 0xFF00) | next);
}

void TermState::SetColour256(bool background, uint32_t value, bool &wide, const std::function<void()> &switchToWide)
{
    if (value > 255)
        return;
    // Four bits hold no more than 15. switchToWide has to convert colour before it returns, since
    // the lines below then write into the wide layout. wide is the caller's variable, so the rest
    // of its parameters are read in the new form too.
    if (value > 15 && !wide) {
        switchToWide();
        wide = true;
    }
    if (!wide)
        colour = background ? uint16_t((colour & 0x0F) | value << 4) : uint16_t((colour & 0xF0) | value);
    else
        colour = background ? uint16_t((colour & 0x00FF) | value << 8) : uint16_t((colour & 0xFF00) | value);
}

// Works on copies until every parameter has proved to be in the table, so after a false the same
// sequence can be run from its start by SelectGraphicRendition.
bool TermState::SelectNarrowRendition(const uint32_t *params, int count)
{
    uint32_t a = attributes;
    uint16_t c = colour;
    for (int i = 0; i < count; ++i) {
        const uint32_t p = params[i];
        if (p >= NarrowSteps.size() || p == 38 || p == 48)
            return false;
        const NarrowStep &step = NarrowSteps[p];
        a = (a & step.attributesAnd) | step.attributesOr;
        c = uint16_t((c & step.colourAnd) | step.colourOr);
    }
    attributes = a;
    colour = c;
    return true;
}

bool TermState::NarrowPenChange(const uint32_t *params, int count, PenChange &change)
{
    PenChange c;
    for (int i = 0; i < count; ++i) {
        const uint32_t p = params[i];
        if (p >= NarrowSteps.size() || p == 38 || p == 48)
            return false;
        const NarrowStep &step = NarrowSteps[p];
        // Two steps fold into one: the later AND also cuts the bits that earlier steps set. For 1
        // then 31 the colour masks end as AND 0xF8 and OR 9, which turns 0x47 into 0x49, as the
        // two steps in turn would.
        c.attributesAnd &= step.attributesAnd;
        c.attributesOr = (c.attributesOr & step.attributesAnd) | step.attributesOr;
        c.colourAnd &= step.colourAnd;
        c.colourOr = uint16_t((c.colourOr & step.colourAnd) | step.colourOr);
    }
    change = c;
    return true;
}

void TermState::SelectGraphicRendition(const uint32_t *params, int count, bool supports256, bool wide,
                                       const std::function<void()> &switchToWide)
{
    for (int i = 0; i < count; ++i) {
        const uint32_t p = params[i];
        // wide is tested for each parameter, because a 256-colour value earlier in the same
        // sequence may have switched it.
        if (!wide && p < NarrowSteps.size() && p != 38 && p != 48) {
            const NarrowStep &step = NarrowSteps[p];
            attributes = (attributes & step.attributesAnd) | step.attributesOr;
            colour = uint16_t((colour & step.colourAnd) | step.colourOr);
            continue;
        }
        const uint16_t fg = wide ? (colour & 0xFF) : (colour & 0x0F);
        switch (p) {
        case 0:
            // The character set in use (shift out) is no rendition.
            attributes &= ~0xFFu;
            colour = DefaultColour;
            break;
        // Above 15 bit 3 belongs to the palette number: setting it would turn colour 196 into 204.
        case 1:
            if (fg < 16)
                colour |= 8;
            break;
        case 2:
        case 21:
        case 22:
            if (fg < 16)
                colour &= uint16_t(~8u);
            break;
        case 4: attributes |= TermRendition::Underline; break;
        case 5: attributes |= TermRendition::Blink; break;
        case 7: attributes |= TermRendition::Reverse; break;
        case 24: attributes &= ~uint32_t(TermRendition::Underline); break;
        case 25: attributes &= ~uint32_t(TermRendition::Blink); break;
        case 27: attributes &= ~uint32_t(TermRendition::Reverse); break;
        case 38:
            // i += 2 passes the 5 and the value, and the loop's own step then reaches the next
            // parameter. In the other branch only the 38 is used up.
            if (i + 2 < count && params[i + 1] == 5 && supports256) {
                SetColour256(false, params[i + 2], wide, switchToWide);
                i += 2;
            } else {
                attributes |= TermRendition::Underline;
                SetForegroundBasic(7, wide);
            }
            break;
        case 39:
            attributes &= ~uint32_t(TermRendition::Underline);
            SetForegroundBasic(7, wide);
            break;
        case 48:
            if (i + 2 < count && params[i + 1] == 5 && supports256) {
                SetColour256(true, params[i + 2], wide, switchToWide);
                i += 2;
            }
            break;
        case 49:
            colour &= wide ? 0x00FF : 0x0F;
            break;
        default:
            if (p >= 30 && p <= 37) {
                SetForegroundBasic(int(p - 30), wide);
            } else if (p >= 40 && p <= 47) {
                const uint32_t v = p - 40;
                if (!wide) {
                    colour = uint16_t((colour & 0x8F) | v << 4);
                } else {
                    // The high byte follows the rule of SetForegroundBasic: 41 turns background 12
                    // into 9 and background 200 into 1.
                    const uint16_t bg = colour >> 8;
                    const uint16_t next = bg < 16 ? uint16_t((bg & 8) | v) : uint16_t(v);
                    colour = uint16_t((colour & 0x00FF) | next << 8);
                }
            }
            break;
        }
    }
}
