// Painting, fonts and printing of the VT100-family emulator.
#include "session/TermVT100esque.h"

#include <algorithm>
#include <climits>

namespace {

uint16_t SwapColours(uint16_t colour, bool wide)
{
    return wide ? uint16_t((colour >> 8) | (colour << 8)) : uint16_t(((colour & 0x0F) << 4) | ((colour >> 4) & 0x0F));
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
    return viewTop_ == size_t(scrollback_) * size_t(columns_);
}

QString vt100base::GetWindowTitle() const
{
    return utf8_ ? QString::fromUtf8(title_) : QString::fromLatin1(title_);
}

void vt100base::ToggleCursorPhase()
{
    // The no-blink option turns the cursor on and leaves it on.
    if (noBlink_)
        mode_ |= TermMode::CursorBlinkShown;
    else
        mode_ ^= TermMode::CursorBlinkShown;
}

void vt100base::AddCellToRun(TermCanvas *canvas, int column, int row, size_t ringIndex, uint8_t lineSize,
                             bool cursor)
{
    if (windowColumns_ && (column < horizontalOffset_ || column >= horizontalOffset_ + windowColumns_))
        return;
    const uint8_t rendition = rends_[ringIndex];
    uint16_t colour = CellColour(ringIndex);
    // A selected reverse-video cell shows its own colours: the two swaps cancel.
    if (((rendition & TermRendition::Reverse) != 0) != ((rendition & TermRendition::Selected) != 0))
        colour = SwapColours(colour, wideColour_);
    if ((rendition & TermRendition::Blink) && (mode_ & TermMode::TextBlinkHidden)) {
        colour = wideColour_ ? uint16_t((colour & 0xFF00) | (colour >> 8)) : uint16_t((colour & 0xF0) | (colour >> 4));
    }
    if (cursor)
        colour = SwapColours(colour, wideColour_);
    const uint8_t key = rendition & TermRendition::Underline;

    if (run_.length > 0 && run_.rendition == key && run_.colour == colour && run_.row == row &&
        run_.column + run_.length == column && run_.length < int(run_.text.size())) {
        run_.text[size_t(run_.length++)] = char16_t(chars_[ringIndex]);
        return;
    }
    FlushTextRun(canvas);
    run_.column = column;
    run_.row = row;
    run_.rendition = key;
    run_.colour = colour;
    run_.lineSize = lineSize;
    run_.text[0] = char16_t(chars_[ringIndex]);
    run_.length = 1;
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
    const uint16_t fgIndex = wideColour_ ? (run_.colour & 0xFF) : (run_.colour & 0x0F);
    const uint16_t bgIndex = wideColour_ ? (run_.colour >> 8) : ((run_.colour >> 4) & 0x0F);
    TermTextRun r;
    r.text = run_.text.data();
    r.length = length;
    r.x = (run_.column - horizontalOffset_) * cell_.width;
    r.y = run_.row * cell_.height;
    r.foreground = palette_[fgIndex & 0xFF];
    r.background = palette_[bgIndex & 0xFF];
    r.underline = (run_.rendition & TermRendition::Underline) != 0;
    r.lineSize = run_.lineSize;
    canvas->DrawRun(r);
    const int scale = r.lineSize ? 2 : 1;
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
    if (!window_ || !chars_ || closed_ || painting_)
        return;
    TermCanvas *canvas = window_->BeginPaint(font_, cell_);
    if (!canvas)
        return;
    painting_ = true;
    damage_ = Damage();
    blinkingText_ = false;

    const bool live = IsLiveView();
    const size_t screenCells = size_t(rows_) * size_t(columns_);
    const size_t ring = RingCells();
    const bool cursorShown = (mode_ & TermMode::CursorBlinkShown) && !(mode_ & TermMode::CursorHidden) &&
                             cursorColumn_ < columns_ && live;
    size_t cursorPos = SIZE_MAX;
    if (cursorShown) {
        cursorPos = size_t(cursorRow_) * size_t(columns_) + size_t(cursorColumn_);
        dirty_[cursorPos] = 1;
    }
    const bool crossMoved =
        crosshair_ && live && (cursorColumn_ != crosshairColumn_ || cursorRow_ != crosshairRow_);

    const size_t viewStart = (oldestOffset_ + viewTop_) % ring;
    for (int row = 0; row < rows_; ++row) {
        const size_t rowStart = (viewStart + size_t(row) * size_t(columns_)) % ring;
        const uint8_t lineSize = rends_[rowStart] & TermRendition::LineSize;
        for (int column = 0; column < columns_; ++column) {
            const size_t d = rowStart + size_t(column);
            if (rends_[d] & TermRendition::Blink)
                blinkingText_ = true;
            const size_t pos = size_t(row) * size_t(columns_) + size_t(column);
            bool draw = redrawAll_;
            if (!draw) {
                if (live) {
                    draw = dirty_[pos] != 0;
                } else {
                    const size_t q = (d + ring - screenOffset_ % ring) % ring;
                    draw = q < screenCells && dirty_[q] != 0;
                }
            }
            if (!draw && crossMoved &&
                ((column == crosshairColumn_ && cursorColumn_ != crosshairColumn_) ||
                 (row == crosshairRow_ && cursorRow_ != crosshairRow_)))
                draw = true;
            if (draw)
                AddCellToRun(canvas, column, row, d, lineSize, pos == cursorPos);
        }
    }
    FlushTextRun(canvas);

    if (crosshair_ && live) {
        const uint16_t colour = CellColour(ScreenIndex(cursorRow_, std::min(cursorColumn_, columns_ - 1)));
        const uint32_t line = palette_[wideColour_ ? (colour & 0xFF) : (colour & 0x0F)];
        const int x = (cursorColumn_ - horizontalOffset_) * cell_.width;
        const int y = cursorRow_ * cell_.height;
        const int width = columns_ * cell_.width;
        const int height = rows_ * cell_.height;
        canvas->DrawLine(x, 0, x, height - 1, line);
        canvas->DrawLine(0, y, width - 1, y, line);
        damage_.Add(x, 0, 1, height);
        damage_.Add(0, y, width, 1);
        crosshairColumn_ = cursorColumn_;
        crosshairRow_ = cursorRow_;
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
        dirty_[cursorPos] = 1;
        cursorDrawnColumn_ = cursorColumn_;
        cursorDrawnRow_ = cursorRow_;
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
    if (!chars_ || closed_ || painting_)
        return;
    if (blinkingText_) {
        ToggleCursorPhase();
        mode_ ^= TermMode::TextBlinkHidden;
        redrawAll_ = true;
        Paint();
        return;
    }
    TermCanvas *canvas = window_ ? window_->BeginPaint(font_, cell_) : nullptr;
    painting_ = true;
    damage_ = Damage();
    if (mode_ & TermMode::CursorHidden) {
        cursorDrawnColumn_ = cursorDrawnRow_ = -1;
    } else if (cursorColumn_ < columns_) {
        ToggleCursorPhase();
        const bool shown = (mode_ & TermMode::CursorBlinkShown) != 0;
        if (IsLiveView()) {
            if (canvas)
                AddCellToRun(canvas, cursorColumn_, cursorRow_, ScreenIndex(cursorRow_, cursorColumn_),
                             LineSizeOf(cursorRow_), shown);
            dirty_[size_t(cursorRow_) * size_t(columns_) + size_t(cursorColumn_)] = 1;
        }
        cursorDrawnColumn_ = cursorColumn_;
        cursorDrawnRow_ = cursorRow_;
    }
    mode_ ^= TermMode::TextBlinkHidden;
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
    if (chars_ && !closed_) {
        ResizeWindowToCells(windowColumns_ ? windowColumns_ : columns_, rows_);
        redrawAll_ = true;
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
    if (!chars_ || closed_)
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

    const size_t ring = RingCells();
    const size_t viewStart = (oldestOffset_ + viewTop_) % ring;
    run_.length = 0;
    for (int row = 0; row < rows_; ++row) {
        const size_t rowStart = (viewStart + size_t(row) * size_t(columns_)) % ring;
        const uint8_t lineSize = rends_[rowStart] & TermRendition::LineSize;
        for (int column = 0; column < columns_; ++column)
            AddCellToRun(&canvas, column, row, rowStart + size_t(column), lineSize, false);
    }
    FlushTextRun(&canvas);
    damage_ = Damage();
    palette_ = savedPalette;
    cell_ = savedCell;
}
