// Painting, fonts and printing of the VT100-family emulator.
#include "session/TermVT100esque.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <utility>

namespace {

uint16_t SwapColours(uint16_t colour, bool wide)
{
    return wide ? uint16_t((colour >> 8) | (colour << 8)) : uint16_t(((colour & 0x0F) << 4) | ((colour >> 4) & 0x0F));
}

// Line drawing is painted from the cell's geometry, not from the font: a
// font's glyph for it seldom fills the cell (and a face without one gets
// another font's), so lines would not join from cell to cell. These are
// the light lines, corners, tees and crossing, the scan lines, the
// checkerboard, the diamond and the control symbols (two small letters,
// which few fonts have) of the DEC special graphics set, and the other
// light lines of the box-drawing block.
// A first test, cheap enough for every cell: the code lies between the
// first control symbol and the diamond.
inline bool MayBeDrawnByHand(uint16_t c)
{
    return uint16_t(c - 0x2409) <= 0x25C6 - 0x2409;
}

// The two letters of a control symbol (HT, FF, CR, LF, NL, VT), or null.
const char *ControlSymbol(uint16_t c)
{
    switch (c) {
    case 0x2409: return "HT";
    case 0x240A: return "LF";
    case 0x240B: return "VT";
    case 0x240C: return "FF";
    case 0x240D: return "CR";
    case 0x2424: return "NL";
    default: return nullptr;
    }
}

// The strokes of the capitals those symbols use, on a grid 2 wide and 4
// high: x1, y1, x2, y2 for each, ended by a stroke of -1.
const int8_t *LetterStrokes(char letter)
{
    static const int8_t C[] = {2, 0, 0, 0, 0, 0, 0, 4, 0, 4, 2, 4, -1};
    static const int8_t F[] = {0, 0, 0, 4, 0, 0, 2, 0, 0, 2, 1, 2, -1};
    static const int8_t H[] = {0, 0, 0, 4, 2, 0, 2, 4, 0, 2, 2, 2, -1};
    static const int8_t L[] = {0, 0, 0, 4, 0, 4, 2, 4, -1};
    static const int8_t N[] = {0, 0, 0, 4, 2, 0, 2, 4, 0, 0, 2, 4, -1};
    static const int8_t R[] = {0, 0, 0, 4, 0, 0, 2, 0, 2, 0, 2, 2, 2, 2, 0, 2, 0, 2, 2, 4, -1};
    static const int8_t T[] = {0, 0, 2, 0, 1, 0, 1, 4, -1};
    static const int8_t V[] = {0, 0, 1, 4, 1, 4, 2, 0, -1};
    switch (letter) {
    case 'C': return C;
    case 'F': return F;
    case 'H': return H;
    case 'L': return L;
    case 'N': return N;
    case 'R': return R;
    case 'T': return T;
    default: return V;
    }
}

namespace Arm {
enum : uint8_t { Left = 1, Right = 2, Up = 4, Down = 8 };
}

// The arms of a light box-drawing character from the centre of its cell, 0
// for any other.
uint8_t LightArms(uint16_t c)
{
    using namespace Arm;
    switch (c) {
    case 0x2500: return Left | Right;
    case 0x2502: return Up | Down;
    case 0x250C: return Right | Down;
    case 0x2510: return Left | Down;
    case 0x2514: return Up | Right;
    case 0x2518: return Up | Left;
    case 0x251C: return Up | Down | Right;
    case 0x2524: return Up | Down | Left;
    case 0x252C: return Left | Right | Down;
    case 0x2534: return Left | Right | Up;
    case 0x253C: return Left | Right | Up | Down;
    case 0x2574: return Left;
    case 0x2575: return Up;
    case 0x2576: return Right;
    case 0x2577: return Down;
    default: return 0;
    }
}

bool DrawnByHand(uint16_t c)
{
    return LightArms(c) || (c >= 0x23BA && c <= 0x23BD) || c == 0x2592 || c == 0x25C6 || ControlSymbol(c);
}

// Draws the character c into the cell at (x, y) of width x height pixels
// (already doubled for a double-size line), showing only the part inside
// clip (a double-height line shows one half of its doubled cell). thick
// is the line width: horizontal lines are thickY high, vertical ones
// thickX wide.
struct ShapeCell {
    int x, y, width, height;
    int clipTop, clipBottom; // rows clipTop..clipBottom - 1 are shown
    int thickX, thickY;
};

void DrawShape(TermCanvas &canvas, uint16_t c, const ShapeCell &cell, uint32_t colour)
{
    auto fill = [&](int x, int y, int w, int h) {
        const int top = std::max(y, cell.clipTop), bottom = std::min(y + h, cell.clipBottom);
        if (w > 0 && bottom > top)
            canvas.FillRect(x, top, w, bottom - top, colour);
    };
    const int right = cell.x + cell.width, bottom = cell.y + cell.height;
    // The lines' left and top edges, centred in the cell.
    const int lineX = cell.x + (cell.width - cell.thickX) / 2;
    const int lineY = cell.y + (cell.height - cell.thickY) / 2;
    if (const uint8_t arms = LightArms(c)) {
        // Each arm reaches over the centre's square, so corners and tees
        // close; the ends touch the cell's edges, so lines join.
        if (arms & Arm::Left)
            fill(cell.x, lineY, lineX + cell.thickX - cell.x, cell.thickY);
        if (arms & Arm::Right)
            fill(lineX, lineY, right - lineX, cell.thickY);
        if (arms & Arm::Up)
            fill(lineX, cell.y, cell.thickX, lineY + cell.thickY - cell.y);
        if (arms & Arm::Down)
            fill(lineX, lineY, cell.thickX, bottom - lineY);
        return;
    }
    if (c >= 0x23BA && c <= 0x23BD) {
        // Scan lines 1, 3, 7 and 9 of nine, 5 being the horizontal line.
        static const int eighths[] = {0, 2, 6, 8};
        const int room = cell.height - cell.thickY;
        fill(cell.x, cell.y + room * eighths[c - 0x23BA] / 8, cell.width, cell.thickY);
        return;
    }
    if (c == 0x2592) {
        // Every other pixel, as diagonals, in a pattern that runs on over
        // neighbouring cells.
        const int top = std::max(cell.y, cell.clipTop), low = std::min(bottom, cell.clipBottom) - 1;
        if (low < top)
            return;
        for (int sum = cell.x + top + ((cell.x + top) & 1); sum <= right - 1 + low; sum += 2) {
            const int x1 = std::max(cell.x, sum - low), x2 = std::min(right - 1, sum - top);
            canvas.DrawLine(x1, sum - x1, x2, sum - x2, colour);
        }
        return;
    }
    if (const char *letters = ControlSymbol(c)) {
        // The first letter in the cell's upper left quarter, the second in
        // its lower right one, as a VT100 shows them.
        const int pad = std::max(1, cell.width / 8);
        const int w = std::max(2, (cell.width - 2 * pad) / 2 - 1);
        const int h = std::max(4, (cell.height - 2 * pad) / 2 - 1);
        for (int k = 0; k < 2; ++k) {
            const int left = k ? cell.x + cell.width / 2 : cell.x + pad;
            const int top = k ? cell.y + cell.height / 2 : cell.y + pad;
            for (const int8_t *p = LetterStrokes(letters[k]); *p >= 0; p += 4) {
                int x1 = left + p[0] * w / 2, y1 = top + p[1] * h / 4;
                int x2 = left + p[2] * w / 2, y2 = top + p[3] * h / 4;
                // Only the part inside the shown rows.
                if (y1 > y2) {
                    std::swap(x1, x2);
                    std::swap(y1, y2);
                }
                const int from = std::max(y1, cell.clipTop), to = std::min(y2, cell.clipBottom - 1);
                if (from > to)
                    continue;
                auto xAt = [&](int y) { return y2 == y1 ? x1 : x1 + (x2 - x1) * (y - y1) / (y2 - y1); };
                canvas.DrawLine(y1 == y2 ? x1 : xAt(from), from, y1 == y2 ? x2 : xAt(to), to, colour);
            }
        }
        return;
    }
    if (c == 0x25C6) {
        // A diamond filling most of the cell's width, one row of pixels at
        // a time.
        const int cx = cell.x + cell.width / 2, cy = cell.y + cell.height / 2;
        const int rx = std::max(1, (cell.width - 1) / 2);
        const int ry = std::max(1, std::min(rx * cell.thickY / cell.thickX, cell.height / 2 - 1));
        for (int dy = -ry; dy <= ry; ++dy) {
            const int half = rx * (ry - std::abs(dy)) / ry;
            fill(cx - half, cy + dy, 2 * half + 1, 1);
        }
    }
}

} // namespace

void vt100base::Damage::Add(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    if (!any) {
        left = x;
        top = y;
        right = x + w;
        bottom = y + h;
        any = true;
        return;
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + w);
    bottom = std::max(bottom, y + h);
}

bool vt100base::IsLiveView() const
{
    return cells_.IsLiveView();
}

QString vt100base::GetWindowTitle() const
{
    return parser_.IsUTF8() ? QString::fromUtf8(parser_.Title()) : QString::fromLatin1(parser_.Title());
}

void vt100base::ToggleCursorPhase()
{
    // The no-blink option turns the cursor on and leaves it on.
    if (noBlink_)
        state_.mode |= TermMode::CursorBlinkShown;
    else
        state_.mode ^= TermMode::CursorBlinkShown;
}

void vt100base::AddCellToRun(TermCanvas *canvas, int column, int row, size_t ringIndex, uint8_t lineSize,
                             bool cursor)
{
    if (windowColumns_ && (column < horizontalOffset_ || column >= horizontalOffset_ + windowColumns_))
        return;
    const uint8_t rendition = cells_.Rendition(ringIndex);
    uint16_t colour = cells_.Colour(ringIndex);
    // A selected reverse-video cell shows its own colours: the two swaps cancel.
    if (((rendition & TermRendition::Reverse) != 0) != ((rendition & TermRendition::Selected) != 0))
        colour = SwapColours(colour, cells_.IsWide());
    if ((rendition & TermRendition::Blink) && (state_.mode & TermMode::TextBlinkHidden)) {
        colour = cells_.IsWide() ? uint16_t((colour & 0xFF00) | (colour >> 8)) : uint16_t((colour & 0xF0) | (colour >> 4));
    }
    if (cursor)
        colour = SwapColours(colour, cells_.IsWide());
    const uint8_t key = rendition & TermRendition::Underline;

    const uint16_t c = cells_.Char(ringIndex);
    if (run_.length > 0 && run_.rendition == key && run_.colour == colour && run_.row == row &&
        run_.column + run_.length == column && run_.length < int(run_.text.size())) {
        run_.text[size_t(run_.length++)] = char16_t(c);
        run_.shapes |= MayBeDrawnByHand(c);
        return;
    }
    FlushTextRun(canvas);
    run_.column = column;
    run_.row = row;
    run_.rendition = key;
    run_.colour = colour;
    run_.lineSize = lineSize;
    run_.text[0] = char16_t(c);
    run_.length = 1;
    run_.shapes = MayBeDrawnByHand(c);
}

void vt100base::FlushTextRun(TermCanvas *canvas)
{
    if (run_.length == 0)
        return;
    const int length = run_.length;
    run_.length = 0;
    const bool own = !canvas;
    if (own) {
        canvas = window_ ? window_->BeginPaint(font_, cell_) : nullptr;
        if (!canvas)
            return; // nothing to draw on: the run is dropped
    }
    const uint16_t fgIndex = cells_.IsWide() ? (run_.colour & 0xFF) : (run_.colour & 0x0F);
    const uint16_t bgIndex = cells_.IsWide() ? (run_.colour >> 8) : ((run_.colour >> 4) & 0x0F);
    TermTextRun r;
    r.text = run_.text.data();
    r.length = length;
    r.x = (run_.column - horizontalOffset_) * cell_.width;
    r.y = run_.row * cell_.height;
    r.foreground = palette_[fgIndex & 0xFF];
    r.background = palette_[bgIndex & 0xFF];
    r.underline = (run_.rendition & TermRendition::Underline) != 0;
    r.lineSize = run_.lineSize;
    // Characters drawn by hand go to the canvas as blanks (their cells'
    // backgrounds and underline), their shapes over them afterwards.
    std::array<uint8_t, std::tuple_size_v<decltype(run_.text)>> shapeAt;
    std::array<char16_t, std::tuple_size_v<decltype(run_.text)>> shapes;
    int shapeCount = 0;
    if (run_.shapes) {
        run_.shapes = false;
        for (int i = 0; i < length; ++i) {
            char16_t &c = run_.text[size_t(i)];
            if (DrawnByHand(c)) {
                shapeAt[size_t(shapeCount)] = uint8_t(i);
                shapes[size_t(shapeCount++)] = c;
                c = u' ';
            }
        }
    }
    canvas->DrawRun(r);
    const int scale = r.lineSize ? 2 : 1;
    if (shapeCount) {
        // Lines one pixel wide up to a cell 15 pixels wide, then thicker
        // with the cell; doubled with a double-size line.
        const int thick = std::max(1, cell_.width / 8);
        const bool tall =
            r.lineSize == TermRendition::DoubleHeightUpper || r.lineSize == TermRendition::DoubleHeightLower;
        ShapeCell cell{};
        cell.width = cell_.width * scale;
        cell.height = cell_.height * (tall ? 2 : 1);
        cell.y = r.lineSize == TermRendition::DoubleHeightLower ? r.y - cell_.height : r.y;
        cell.clipTop = r.y;
        cell.clipBottom = r.y + cell_.height;
        cell.thickX = thick * scale;
        cell.thickY = thick * (tall ? 2 : 1);
        for (int k = 0; k < shapeCount; ++k) {
            cell.x = (r.x + shapeAt[size_t(k)] * cell_.width) * scale;
            DrawShape(*canvas, shapes[size_t(k)], cell, r.foreground);
        }
    }
    damage_.Add(r.x * scale, r.y, length * cell_.width * scale, cell_.height);
    if (own) {
        window_->EndPaint(damage_.left, damage_.top, damage_.right - damage_.left, damage_.bottom - damage_.top);
        damage_ = Damage();
    }
}

void vt100base::Paint()
{
    // painting_ guards against a paint started from inside a paint (the
    // window may ask for one while it lays itself out).
    if (!window_ || !IsRunning() || painting_)
        return;
    TermCanvas *canvas = window_->BeginPaint(font_, cell_);
    if (!canvas)
        return;
    painting_ = true;
    damage_ = Damage();
    blinkingText_ = false;

    const bool live = IsLiveView();
    const size_t screenCells = size_t(cells_.Rows()) * size_t(cells_.Columns());
    const size_t ring = cells_.RingCells();
    const bool cursorShown = (state_.mode & TermMode::CursorBlinkShown) && !(state_.mode & TermMode::CursorHidden) &&
                             state_.cursorColumn < cells_.Columns() && live;
    size_t cursorPos = SIZE_MAX;
    if (cursorShown) {
        cursorPos = size_t(state_.cursorRow) * size_t(cells_.Columns()) + size_t(state_.cursorColumn);
        cells_.MarkDirty(state_.cursorRow, state_.cursorColumn);
    }
    const bool crossMoved =
        crosshair_ && live && (state_.cursorColumn != crosshairColumn_ || state_.cursorRow != crosshairRow_);

    const size_t viewStart = (cells_.OldestOffset() + cells_.ViewTop()) % ring;
    for (int row = 0; row < cells_.Rows(); ++row) {
        const size_t rowOffset = (viewStart + size_t(row) * size_t(cells_.Columns())) % ring;
        const size_t rowStart = cells_.IndexAt(rowOffset);
        const uint8_t lineSize = cells_.Rendition(rowStart) & TermRendition::LineSize;
        for (int column = 0; column < cells_.Columns(); ++column) {
            const size_t d = rowStart + size_t(column);
            if (cells_.Rendition(d) & TermRendition::Blink)
                blinkingText_ = true;
            const size_t pos = size_t(row) * size_t(cells_.Columns()) + size_t(column);
            bool draw = cells_.RedrawAll();
            if (!draw) {
                if (live) {
                    draw = cells_.IsDirtyAt(pos);
                } else {
                    const size_t q = (rowOffset + size_t(column) + ring - cells_.ScreenOffset() % ring) % ring;
                    draw = q < screenCells && cells_.IsDirtyAt(q);
                }
            }
            if (!draw && crossMoved &&
                ((column == crosshairColumn_ && state_.cursorColumn != crosshairColumn_) ||
                 (row == crosshairRow_ && state_.cursorRow != crosshairRow_)))
                draw = true;
            if (draw)
                AddCellToRun(canvas, column, row, d, lineSize, pos == cursorPos);
        }
    }
    FlushTextRun(canvas);

    if (crosshair_ && live) {
        const uint16_t colour = cells_.Colour(cells_.ScreenIndex(state_.cursorRow, std::min(state_.cursorColumn, cells_.Columns() - 1)));
        const uint32_t line = palette_[cells_.IsWide() ? (colour & 0xFF) : (colour & 0x0F)];
        const int x = (state_.cursorColumn - horizontalOffset_) * cell_.width;
        const int y = state_.cursorRow * cell_.height;
        const int width = cells_.Columns() * cell_.width;
        const int height = cells_.Rows() * cell_.height;
        canvas->DrawLine(x, 0, x, height - 1, line);
        canvas->DrawLine(0, y, width - 1, y, line);
        damage_.Add(x, 0, 1, height);
        damage_.Add(0, y, width, 1);
        crosshairColumn_ = state_.cursorColumn;
        crosshairRow_ = state_.cursorRow;
    }

    if (damage_.any)
        window_->EndPaint(damage_.left, damage_.top, damage_.right - damage_.left, damage_.bottom - damage_.top);
    else
        window_->EndPaint(0, 0, 0, 0);
    damage_ = Damage();
    ClearDirty();
    if (cursorShown) {
        // Drawn again by the next paint, so a cursor that moves away leaves
        // its old cell in its own colours.
        cells_.MarkDirty(state_.cursorRow, state_.cursorColumn);
        cursorDrawnColumn_ = state_.cursorColumn;
        cursorDrawnRow_ = state_.cursorRow;
    } else {
        cursorDrawnColumn_ = cursorDrawnRow_ = -1;
    }
    painting_ = false;
    // Blinking text is served by the window's cursor timer: every tick of it
    // redraws the screen in the other phase. A tick from here would paint
    // again, and that paint would tick again, without end.
}

void vt100base::BlinkCursor()
{
    if (!IsRunning() || painting_)
        return;
    if (blinkingText_) {
        ToggleCursorPhase();
        state_.mode ^= TermMode::TextBlinkHidden;
        cells_.SetRedrawAll(true);
        Paint();
        return;
    }
    TermCanvas *canvas = window_ ? window_->BeginPaint(font_, cell_) : nullptr;
    painting_ = true;
    damage_ = Damage();
    if (state_.mode & TermMode::CursorHidden) {
        cursorDrawnColumn_ = cursorDrawnRow_ = -1;
    } else if (state_.cursorColumn < cells_.Columns()) {
        ToggleCursorPhase();
        const bool shown = (state_.mode & TermMode::CursorBlinkShown) != 0;
        if (IsLiveView()) {
            if (canvas)
                AddCellToRun(canvas, state_.cursorColumn, state_.cursorRow, cells_.ScreenIndex(state_.cursorRow, state_.cursorColumn),
                             cells_.LineSizeOf(state_.cursorRow), shown);
            cells_.MarkDirty(state_.cursorRow, state_.cursorColumn);
        }
        cursorDrawnColumn_ = state_.cursorColumn;
        cursorDrawnRow_ = state_.cursorRow;
    }
    state_.mode ^= TermMode::TextBlinkHidden;
    if (canvas) {
        FlushTextRun(canvas);
        window_->EndPaint(damage_.left, damage_.top, damage_.right - damage_.left, damage_.bottom - damage_.top);
    } else {
        run_.length = 0;
    }
    damage_ = Damage();
    painting_ = false;
}

void vt100base::PaintMargins()
{
    if (!window_ || pixelWidth_ <= 0 || pixelHeight_ <= 0)
        return;
    TermCanvas *canvas = window_->BeginPaint(font_, cell_);
    if (!canvas)
        return;
    const int right = pixelWidth_ - pixelWidth_ % cell_.width;
    const int bottom = pixelHeight_ - pixelHeight_ % cell_.height;
    canvas->FillRect(right, 0, pixelWidth_ - right, pixelHeight_, palette_[0]);
    canvas->FillRect(0, bottom, pixelWidth_, pixelHeight_ - bottom, palette_[0]);
    window_->EndPaint(0, 0, pixelWidth_, pixelHeight_);
}

void vt100base::RebuildFontSizes()
{
    fontSizes_.clear();
    if (window_)
        window_->ListFontSizes(font_, fontSizes_);
    std::sort(fontSizes_.begin(), fontSizes_.end());
    fontSizes_.erase(std::unique(fontSizes_.begin(), fontSizes_.end()), fontSizes_.end());
}

void vt100base::SetFont(const LogFont &font, int /*unused*/)
{
    const LogFont old = font_;
    font_ = font;
    font_.pitchAndFamily = uint8_t((font_.pitchAndFamily & 0xF0) | 0x01);
    TermCellMetrics metrics = cell_;
    int error = 0;
    if (!window_ || !window_->MeasureFont(font_, metrics, error)) {
        font_ = old; // unreadable metrics: the old font stays in use
        return;
    }
    RebuildFontSizes();
    SetCellMetrics(metrics);
    if (IsRunning()) {
        ResizeWindowToCells(windowColumns_ ? windowColumns_ : cells_.Columns(), cells_.Rows());
        cells_.SetRedrawAll(true);
        Paint();
    }
}

int vt100base::ZoomFont(int direction, int height)
{
    height = height < 0 ? -height : height;
    const int count = int(fontSizes_.size());
    int i = 0;
    while (i < count && fontSizes_[size_t(i)] < height)
        ++i;
    if (direction > 0 ? i >= count - 1 : i <= 1)
        return height;
    return fontSizes_[size_t(i + (direction > 0 ? 1 : -1))];
}

void vt100base::Print(TermCanvas &canvas, const TermCellMetrics &printerCell)
{
    if (!IsRunning())
        return;
    const auto savedPalette = palette_;
    const TermCellMetrics savedCell = cell_;
    // Paper is white: the default black background prints white and the
    // default light grey text black.
    if (palette_[0] == 0)
        palette_[0] = 0xFFFFFF;
    if (palette_[7] == 0xAAAAAA)
        palette_[7] = 0;
    cell_ = printerCell;
    cell_.width = std::max(1, cell_.width);
    cell_.height = std::max(1, cell_.height);

    const size_t ring = cells_.RingCells();
    const size_t viewStart = (cells_.OldestOffset() + cells_.ViewTop()) % ring;
    run_.length = 0;
    for (int row = 0; row < cells_.Rows(); ++row) {
        const size_t rowStart = cells_.IndexAt((viewStart + size_t(row) * size_t(cells_.Columns())) % ring);
        const uint8_t lineSize = cells_.Rendition(rowStart) & TermRendition::LineSize;
        for (int column = 0; column < cells_.Columns(); ++column)
            AddCellToRun(&canvas, column, row, rowStart + size_t(column), lineSize, false);
    }
    FlushTextRun(&canvas);
    damage_ = Damage();
    palette_ = savedPalette;
    cell_ = savedCell;
}
