// The emulator's cells and libvterm's read into one form, for the
// differential tests that feed both the same bytes.
#pragma once

#include "session/TermVT100esque.h"

#include <vterm.h>

#include <QString>

#include <algorithm>
#include <string>

namespace cvtest {

struct NoWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

// A cell's character, colour indexes (foreground 7 and background 0 for
// libvterm's defaults) and the attributes both terminals keep.
struct Cell {
    uint32_t code;
    int fg, bg;
    bool underline, blink, reverse;
    bool operator==(const Cell &) const = default;
};

inline std::string Describe(const Cell &c)
{
    return "U+" + std::to_string(c.code) + " fg " + std::to_string(c.fg) + " bg " + std::to_string(c.bg) +
           (c.underline ? " underline" : "") + (c.blink ? " blink" : "") + (c.reverse ? " reverse" : "");
}

inline Cell Ours(const vt100base &t, int row, int column)
{
    const uint16_t colour = t.GetColour(row, column);
    const uint8_t rendition = t.GetRendition(row, column);
    const bool wide = t.UsesWideColour();
    return Cell{t.GetChar(row, column),
                wide ? colour & 0xFF : colour & 0x0F,
                wide ? colour >> 8 : (colour >> 4) & 0x0F,
                (rendition & TermRendition::Underline) != 0,
                (rendition & TermRendition::Blink) != 0,
                (rendition & TermRendition::Reverse) != 0};
}

inline int VtermIndex(const VTermColor &c, int fallback)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
        return fallback;
    return VTERM_COLOR_IS_INDEXED(&c) ? c.indexed.idx : -1;
}

inline Cell Theirs(VTermScreen *screen, int row, int column)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, column}, &cell);
    return Cell{cell.chars[0] ? cell.chars[0] : ' ', VtermIndex(cell.fg, 7), VtermIndex(cell.bg, 0),
                cell.attrs.underline != 0, cell.attrs.blink != 0, cell.attrs.reverse != 0};
}

// libvterm 0.1.4 shows DEC special graphics "y" and "z" as the slanted
// U+2A7D and U+2A7E; this terminal, as xterm, as U+2264 and U+2265. The
// cell with those two mapped.
inline Cell TheirsAsGraphics(VTermScreen *screen, int row, int column)
{
    Cell c = Theirs(screen, row, column);
    switch (c.code) {
    case 0x2A7D: c.code = 0x2264; break;
    case 0x2A7E: c.code = 0x2265; break;
    default: break;
    }
    return c;
}

} // namespace cvtest
