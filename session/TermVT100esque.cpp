#include "session/TermVT100esque.h"

#include "core/Options.h"
#include "platform/VirtualKeys.h"
#include "session/Interactor.h"
#include "session/Termlog.h"
#include "session/Termselect.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Answer texts are handed out in buffers shared by every emulator; callers
// send them before the next call, so one buffer per operation is enough.
char g_answer[100];
char g_encodedChar[8];
char g_encodedKey[8];

constexpr uint16_t Blank = 32;
constexpr uint16_t DefaultColour = 7;
constexpr uint32_t ParamLimit = 0xFFFFFFFFu;

int HexValue(uint8_t b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

int ClampInt(int64_t v, int lo, int hi)
{
    return int(std::clamp<int64_t>(v, lo, hi));
}

// Precomposed Latin-1 letters for the accents U+0300 to U+030F on the
// capitals A E I O U N Y; the small letter composes 32 higher.
uint16_t Compose(uint16_t base, uint32_t accent)
{
    static const char letters[] = "AEIOUNY";
    static const uint16_t table[6][7] = {
        {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0, 0},       // grave
        {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0, 0xDD},    // acute
        {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0, 0},       // circumflex
        {0xC3, 0, 0, 0xD5, 0, 0xD1, 0},             // tilde
        {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0, 0},       // diaeresis
        {0xC5, 0, 0, 0, 0, 0, 0},                   // ring
    };
    int row;
    switch (accent) {
    case 0x300: row = 0; break;
    case 0x301: row = 1; break;
    case 0x302: row = 2; break;
    case 0x303: row = 3; break;
    case 0x308: row = 4; break;
    case 0x30A: row = 5; break;
    default: return 0;
    }
    const bool small = base >= 'a' && base <= 'z';
    const uint16_t capital = small ? uint16_t(base - 32) : base;
    for (int i = 0; i < 7; ++i) {
        if (letters[i] == capital && table[row][i])
            return uint16_t(table[row][i] + (small ? 32 : 0));
    }
    return 0;
}

} // namespace

vt100base::vt100base() = default;
vt100base::~vt100base() = default;

TermSelection &vt100base::Selection()
{
    if (!selection_)
        selection_ = std::make_unique<TermSelection>(*this);
    return *selection_;
}

// ---------------------------------------------------------------------------
// Construction, start and geometry

void vt100base::Init(TermWindow *window, const _conprofile *profile)
{
    window_ = window;
    if (profile) {
        utf8_ = (profile->flags & ProfileFlag::UTF8) != 0;
        if (!profile->answerback.isEmpty())
            answerback_ = profile->answerback.toUtf8();
        crosshair_ = (profile->flags2 & ProfileFlag2::CursorCrosshair) != 0;
        noBlink_ = (profile->flags & ProfileFlag::NoBlink) != 0;
        colourSchemeTag_ = profile->colourscheme;
        font_ = profile->font;
    }
    // Fixed pitch in the low bits, the family bits kept.
    font_.pitchAndFamily = uint8_t((font_.pitchAndFamily & 0xF0) | 0x01);

    TermCellMetrics metrics = cell_;
    if (window_) {
        int error = 0;
        if (!window_->MeasureFont(font_, metrics, error)) {
            font_.SetFace(QString()); // let the system pick its default fixed-pitch face
            if (!window_->MeasureFont(font_, metrics, error)) {
                window_->ShowMessage(QString::asprintf("GetTextMetrics failed, errno=%d, font=%s", error,
                                                       qUtf8Printable(font_.Face())),
                                     QStringLiteral("Error"), MB::IconWarning);
            }
        }
    }
    SetCellMetrics(metrics);
    RebuildFontSizes();
    state_ = ParseState::Ground;

    LoadColourScheme(true);
    scrolledLines_ = 0;
    alternateScreen_ = false;
    wideColour_ = false;

    if (profile && (profile->flags & ProfileFlag::LogByDefault)) {
        const bool quick = window_ && window_->IsQuickConnect();
        StartLogging(Options::Get().LogPath, profile->host, profile->username,
                     quick ? QStringLiteral("Quick Connect") : profile->name, window_ ? window_->SessionNumber() : 0,
                     profile->port);
    }
}

void vt100base::SetCellMetrics(const TermCellMetrics &metrics)
{
    cell_ = metrics;
    cell_.width = std::max(1, cell_.width);
    cell_.height = std::max(1, cell_.height);
    cell_.externalLeading = std::max(0, cell_.externalLeading);
}

void vt100base::ApplyPalette()
{
    for (size_t i = 0; i < 16; ++i)
        palette_[i] = uint32_t(schemeRed_[i]) | uint32_t(schemeGreen_[i]) << 8 | uint32_t(schemeBlue_[i]) << 16;
}

void vt100base::FillExtendedPalette()
{
    static const uint32_t levels[6] = {0, 95, 135, 175, 215, 255};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette_[size_t(16 + 36 * r + 6 * g + b)] = levels[r] | levels[g] << 8 | levels[b] << 16;
    for (uint32_t i = 232; i < 256; ++i) {
        const uint32_t level = 8 + 10 * (i - 232);
        palette_[i] = level | level << 8 | level << 16;
    }
}

void vt100base::GetDefaultColours(int &fgRed, int &fgGreen, int &fgBlue, int &bgRed, int &bgGreen, int &bgBlue)
{
    fgRed = schemeRed_[7];
    fgGreen = schemeGreen_[7];
    fgBlue = schemeBlue_[7];
    bgRed = schemeRed_[0];
    bgGreen = schemeGreen_[0];
    bgBlue = schemeBlue_[0];
}

void vt100base::AllocateBuffers(bool fresh, int scrollback, bool newline, int inheritedLastColumn,
                                int inheritedLastRow, const uint16_t *characters, const uint8_t *renditions,
                                const uint8_t *colours8, const uint16_t *colours16, int cursorColumn,
                                int cursorRow, int /*unused*/, bool pfKeysOnKeypad, int extraHeight, int compareRow,
                                int lastRow, int lastColumn, size_t inheritedCells)
{
    FillExtendedPalette();
    scrollback_ = std::max(0, scrollback);
    horizontalOffset_ = 0;
    windowColumns_ = 0;
    extraHeight_ = extraHeight;

    if (!characters || !renditions || (!colours8 && !colours16))
        fresh = true;
    inheritedLastColumn = std::max(0, inheritedLastColumn);
    inheritedLastRow = std::max(0, inheritedLastRow);
    if (fresh || (inheritedLastColumn == lastColumn && inheritedLastRow == compareRow)) {
        columns_ = std::max(0, lastColumn) + 1;
        rows_ = std::max(0, lastRow) + 1;
    } else {
        columns_ = inheritedLastColumn + 1;
        rows_ = inheritedLastRow + 1;
    }
    if (fresh) {
        cursorColumn_ = 0;
        cursorRow_ = 0;
    } else {
        cursorColumn_ = std::clamp(cursorColumn, 0, columns_ - 1);
        cursorRow_ = std::clamp(cursorRow, 0, rows_ - 1);
    }
    regionTop_ = 0;
    regionBottom_ = rows_ - 1;
    mode_ = newline ? (TermMode::NewLine | TermMode::AutoRepeat | TermMode::LineFeedNewLine) : TermMode::AutoRepeat;
    if (pfKeysOnKeypad)
        mode_ |= TermMode::PFKeysOnKeypad;

    const size_t ring = RingCells();
    const size_t screen = size_t(rows_) * size_t(columns_);
    chars_.reset(new uint16_t[ring]);
    rends_.reset(new uint8_t[ring]);
    wideColour_ = !fresh && colours16;
    if (wideColour_) {
        colours16_.reset(new uint16_t[ring]);
        colours8_.reset();
    } else {
        colours8_.reset(new uint8_t[ring]);
        colours16_.reset();
    }
    dirty_.reset(new uint8_t[screen]);
    lineFlags_.reset(new uint8_t[RingLines()]);
    tabs_.reset(new uint8_t[size_t(columns_) + 1]);
    oldestOffset_ = 0;

    size_t copied = 0;
    if (!fresh) {
        // The inherited arrays are taken as they lie, rotation and all.
        const size_t inherited =
            size_t(inheritedLastColumn + 1) * (size_t(inheritedLastRow) + size_t(scrollback_) + 1);
        copied = std::min({inherited, inheritedCells, ring});
        std::copy_n(characters, copied, chars_.get());
        std::copy_n(renditions, copied, rends_.get());
        if (wideColour_)
            std::copy_n(colours16, copied, colours16_.get());
        else
            std::copy_n(colours8, copied, colours8_.get());
    }

    std::fill_n(dirty_.get(), screen, uint8_t(1));
    screenOffset_ = size_t(scrollback_) * size_t(columns_);
    viewTop_ = screenOffset_;
    redrawAll_ = true;
    DefaultTabStops(0);
    std::fill_n(lineFlags_.get(), RingLines(), uint8_t(0));
    attributes_ = 0;
    colour_ = DefaultColour;
    charsets_[0] = charsets_[1] = 1;
    BlankCells(copied, ring - copied, 0, DefaultColour);

    if (window_ && !window_->IsMaximised()) {
        const int64_t w = int64_t(columns_) * cell_.width;
        const int64_t h = int64_t(rows_) * cell_.height;
        window_->ResizeForCells(ClampInt(w, 0, INT_MAX), ClampInt(h, 0, INT_MAX), extraHeight_);
    }
    Paint();
    utf8Need_ = 0;
    utf8Reported_ = false;
    mode_ &= ~TermMode::Selecting;
}

void vt100base::DefaultTabStops(int fromColumn)
{
    for (int c = fromColumn; c <= columns_; ++c)
        tabs_[size_t(c)] = (c > 0 && c % 8 == 0) ? 1 : 0;
}

void vt100base::SetHorizontalOffset(int firstColumn)
{
    horizontalOffset_ = std::max(0, firstColumn);
    redrawAll_ = true;
}

bool vt100base::WouldResize(int width, int height)
{
    return width / cell_.width != columns_ || height / cell_.height != rows_;
}

bool vt100base::ResizeToPixels(int &width, int &height)
{
    pixelWidth_ = width;
    pixelHeight_ = height;
    PaintMargins();
    int newColumns = std::max(1, width / cell_.width);
    const int newRows = std::max(1, height / cell_.height);
    if (windowColumns_) {
        windowColumns_ = newColumns;
        newColumns = columns_;
    }
    if (chars_ && !closed_ && (newColumns != columns_ || newRows != rows_))
        ResizeCells(newColumns, newRows);
    width = columns_;
    height = rows_;
    return true;
}

void vt100base::SetFixedColumns(int columns)
{
    if (columns <= 0) {
        const int target = windowColumns_ ? windowColumns_ : columns_;
        windowColumns_ = 0;
        ResizeCells(target, rows_);
        horizontalOffset_ = 0;
        redrawAll_ = true;
    } else {
        const int windowColumns = windowColumns_ ? windowColumns_ : columns_;
        ResizeCells(columns, rows_);
        windowColumns_ = windowColumns;
    }
}

void vt100base::ResizeWindowToCells(int columns, int rows)
{
    if (!window_)
        return;
    const int64_t w = int64_t(std::max(1, columns)) * cell_.width;
    const int64_t h = int64_t(std::max(1, rows)) * cell_.height;
    window_->ResizeForCells(ClampInt(w, 0, INT_MAX), ClampInt(h, 0, INT_MAX), 0);
}

void vt100base::ResizeCells(int newColumns, int newRows)
{
    if (!chars_ || closed_)
        return;
    newColumns = std::max(1, newColumns);
    newRows = std::max(1, newRows);
    if (newColumns == columns_ && newRows == rows_)
        return;

    const size_t oldC = size_t(columns_);
    const size_t newC = size_t(newColumns);
    const size_t oldRing = RingCells();
    const size_t oldLines = RingLines();
    const size_t newLines = size_t(scrollback_) + size_t(newRows);
    const size_t newRing = newLines * newC;

    std::unique_ptr<uint16_t[]> chars(new uint16_t[newRing]);
    std::unique_ptr<uint8_t[]> rends(new uint8_t[newRing]);
    std::unique_ptr<uint8_t[]> col8;
    std::unique_ptr<uint16_t[]> col16;
    if (wideColour_)
        col16.reset(new uint16_t[newRing]);
    else
        col8.reset(new uint8_t[newRing]);
    std::unique_ptr<uint8_t[]> dirty(new uint8_t[size_t(newRows) * newC]);
    std::unique_ptr<uint8_t[]> flags(new uint8_t[newLines]);
    std::unique_ptr<uint8_t[]> tabs(new uint8_t[newC + 1]);

    const size_t common = std::min(oldC, newC);
    for (size_t c = 0; c <= newC; ++c)
        tabs[c] = c <= oldC ? tabs_[c] : 0;
    for (size_t c = oldC / 8 * 8; c + 1 <= newC; c += 8) {
        if (c > 0)
            tabs[c] = 1;
    }

    const int64_t k = int64_t(newRows) - rows_;
    const uint8_t attr = uint8_t(attributes_ & 0xFF);
    for (size_t j = 0; j < newLines; ++j) {
        const int64_t i = int64_t(j) - k;
        const size_t to = j * newC;
        size_t from = 0;
        size_t copy = 0;
        if (i >= 0 && size_t(i) < oldLines) {
            from = (oldestOffset_ + size_t(i) * oldC) % oldRing;
            copy = common;
            flags[j] = lineFlags_[from / oldC];
        } else {
            flags[j] = 0;
        }
        std::copy_n(chars_.get() + from, copy, chars.get() + to);
        std::copy_n(rends_.get() + from, copy, rends.get() + to);
        if (wideColour_)
            std::copy_n(colours16_.get() + from, copy, col16.get() + to);
        else
            std::copy_n(colours8_.get() + from, copy, col8.get() + to);
        // Cells added to a kept line take the current pen; whole new lines are plain blanks.
        const uint8_t rend = copy ? attr : 0;
        const uint16_t colour = copy ? colour_ : DefaultColour;
        std::fill(chars.get() + to + copy, chars.get() + to + newC, Blank);
        std::fill(rends.get() + to + copy, rends.get() + to + newC, rend);
        if (wideColour_)
            std::fill(col16.get() + to + copy, col16.get() + to + newC, colour);
        else
            std::fill(col8.get() + to + copy, col8.get() + to + newC, uint8_t(colour));
    }

    if (scrolledLines_ < scrollback_) {
        if (k > 0)
            scrolledLines_ = std::max<int64_t>(0, scrolledLines_ - k);
        else
            scrolledLines_ -= k;
    }
    cursorRow_ = ClampInt(int64_t(cursorRow_) + k, 0, newRows - 1);
    viewTop_ = viewTop_ / oldC * newC;

    chars_ = std::move(chars);
    rends_ = std::move(rends);
    colours8_ = std::move(col8);
    colours16_ = std::move(col16);
    dirty_ = std::move(dirty);
    lineFlags_ = std::move(flags);
    tabs_ = std::move(tabs);
    columns_ = newColumns;
    rows_ = newRows;
    oldestOffset_ = 0;
    screenOffset_ = size_t(scrollback_) * newC;
    std::fill_n(dirty_.get(), size_t(newRows) * newC, uint8_t(1));
    redrawAll_ = true;
    regionTop_ = 0;
    regionBottom_ = rows_ - 1;
    ClampCursor();
    Paint();
}

bool vt100base::Close()
{
    log_.reset(); // without the stop lines
    answerback_ = QByteArray();
    tabs_.reset();
    lineFlags_.reset();
    closed_ = true;
    return true;
}

void vt100base::TakeBuffers(uint16_t *&characters, uint8_t *&renditions, uint8_t *&colours8, uint16_t *&colours16,
                            uint8_t *&dirty, size_t *cells)
{
    if (cells)
        *cells = chars_ ? RingCells() : 0;
    characters = chars_.release();
    renditions = rends_.release();
    colours8 = colours8_.release();
    colours16 = colours16_.release();
    dirty = dirty_.release();
    closed_ = true;
}

int vt100base::GetEmptyScrollbackLines() const
{
    return int(std::max<int64_t>(0, int64_t(scrollback_) - scrolledLines_));
}

void vt100base::SetViewTop(int line)
{
    const size_t top = size_t(std::clamp(line, 0, scrollback_)) * size_t(columns_);
    if (top != viewTop_) {
        viewTop_ = top;
        redrawAll_ = true;
    }
}

void vt100base::ShowSavedPage(int deltaLines)
{
    const int line = GetViewTop();
    // Never above the first scroll-back line that holds text, never below the live screen.
    const int target = deltaLines < 0 ? std::min(line, std::max(GetEmptyScrollbackLines(), line + deltaLines))
                                      : std::max(line, std::min(scrollback_, line + deltaLines));
    SetViewTop(target);
    if (window_)
        window_->Redraw();
}

uint16_t vt100base::GetColour(int row, int column) const
{
    return CellColour(ScreenIndex(row, column));
}

void vt100base::ClearDirty()
{
    std::fill_n(dirty_.get(), size_t(rows_) * size_t(columns_), uint8_t(0));
    redrawAll_ = false;
}

QString vt100base::GetBufferLineText(int line) const
{
    const size_t start = (oldestOffset_ + size_t(line) * size_t(columns_)) % RingCells();
    return QString(reinterpret_cast<const QChar *>(chars_.get() + start), columns_);
}

int vt100base::LastUsableColumn(int row) const
{
    return LineSizeOf(row) ? std::max(0, columns_ / 2 - 1) : columns_ - 1;
}

// ---------------------------------------------------------------------------
// Cells and lines

void vt100base::SetCellColour(size_t index, uint16_t colour)
{
    if (wideColour_)
        colours16_[index] = colour;
    else
        colours8_[index] = uint8_t(colour);
}

void vt100base::BlankCells(size_t from, size_t count, uint8_t rendition, uint16_t colour)
{
    std::fill_n(chars_.get() + from, count, Blank);
    std::fill_n(rends_.get() + from, count, rendition);
    if (wideColour_)
        std::fill_n(colours16_.get() + from, count, colour);
    else
        std::fill_n(colours8_.get() + from, count, uint8_t(colour));
}

void vt100base::EraseScreenCells(int row, int fromColumn, int toColumn, bool keepLineSize)
{
    fromColumn = std::max(0, fromColumn);
    toColumn = std::min(columns_ - 1, toColumn);
    if (fromColumn > toColumn)
        return;
    const size_t base = LineStart(row);
    const uint8_t attr = uint8_t(attributes_ & 0xFF);
    for (int c = fromColumn; c <= toColumn; ++c) {
        const size_t i = base + size_t(c);
        chars_[i] = Blank;
        rends_[i] = keepLineSize ? uint8_t((rends_[i] & TermRendition::LineSize) | attr) : attr;
        SetCellColour(i, colour_);
    }
    std::fill_n(dirty_.get() + size_t(row) * size_t(columns_) + size_t(fromColumn), size_t(toColumn - fromColumn + 1),
                uint8_t(1));
}

void vt100base::MarkLineDirty(int row)
{
    std::fill_n(dirty_.get() + size_t(row) * size_t(columns_), size_t(columns_), uint8_t(1));
}

void vt100base::MarkAllDirty()
{
    std::fill_n(dirty_.get(), size_t(rows_) * size_t(columns_), uint8_t(1));
}

void vt100base::CopyRingLine(size_t toLine, size_t fromLine)
{
    const size_t C = size_t(columns_);
    const size_t to = toLine * C;
    const size_t from = fromLine * C;
    std::copy_n(chars_.get() + from, C, chars_.get() + to);
    std::copy_n(rends_.get() + from, C, rends_.get() + to);
    if (wideColour_)
        std::copy_n(colours16_.get() + from, C, colours16_.get() + to);
    else
        std::copy_n(colours8_.get() + from, C, colours8_.get() + to);
    lineFlags_[toLine] = lineFlags_[fromLine];
}

void vt100base::ClearLine(int row)
{
    lineFlags_[RingLine(row)] = 0;
    BlankCells(LineStart(row), size_t(columns_), uint8_t(attributes_ & 0xFF), colour_);
    MarkLineDirty(row);
}

void vt100base::SaveScreenLines(int firstRow, int count)
{
    const size_t C = size_t(columns_);
    const size_t cells = size_t(count) * C;
    scratchChars_.resize(cells);
    scratchRends_.resize(cells);
    scratchColours_.resize(cells);
    scratchFlags_.resize(size_t(count));
    for (int n = 0; n < count; ++n) {
        const size_t from = LineStart(firstRow + n);
        const size_t to = size_t(n) * C;
        std::copy_n(chars_.get() + from, C, scratchChars_.data() + to);
        std::copy_n(rends_.get() + from, C, scratchRends_.data() + to);
        for (size_t c = 0; c < C; ++c)
            scratchColours_[to + c] = CellColour(from + c);
        scratchFlags_[size_t(n)] = lineFlags_[from / C];
    }
}

void vt100base::RestoreLine(int scratchLine, size_t ringLine, bool clearSelection)
{
    const size_t C = size_t(columns_);
    const size_t from = size_t(scratchLine) * C;
    const size_t to = ringLine * C;
    std::copy_n(scratchChars_.data() + from, C, chars_.get() + to);
    std::copy_n(scratchRends_.data() + from, C, rends_.get() + to);
    if (clearSelection) {
        for (size_t c = 0; c < C; ++c)
            rends_[to + c] &= uint8_t(~TermRendition::Selected);
    }
    for (size_t c = 0; c < C; ++c)
        SetCellColour(to + c, scratchColours_[from + c]);
    lineFlags_[ringLine] = scratchFlags_[size_t(scratchLine)];
}

// ---------------------------------------------------------------------------
// Scrolling

void vt100base::Index()
{
    if (cursorRow_ != regionBottom_) {
        if (cursorRow_ < rows_ - 1)
            ++cursorRow_;
        return;
    }
    if (selection_)
        selection_->BeforeScroll(regionTop_, regionBottom_, true);
    const size_t C = size_t(columns_);
    const size_t ring = RingCells();
    const int top = regionTop_;
    const int bottom = regionBottom_;
    const bool keepTopLine = top > 0 && scrollback_ > 0;
    if (keepTopLine)
        SaveScreenLines(top, 1);
    // Lines outside the region move one ring line down so that the rotation
    // leaves them where they are; the scrolling itself copies nothing.
    for (int r = top - 1; r >= 0; --r)
        CopyRingLine(RingLine(r + 1), RingLine(r));
    for (int r = rows_ - 1; r > bottom; --r)
        CopyRingLine(LineStart(r + 1) / C, RingLine(r));
    if (keepTopLine)
        RestoreLine(0, RingLine(0), false);
    screenOffset_ = (screenOffset_ + C) % ring;
    oldestOffset_ = (oldestOffset_ + C) % ring;

    const size_t live = size_t(scrollback_) * C;
    if (viewTop_ != live && viewTop_ != 0) {
        viewTop_ -= C;
        MarkAllDirty();
    } else {
        redrawAll_ = true;
    }
    ClearLine(bottom);
    ++scrolledLines_;
    if (selection_)
        selection_->AfterScroll();
}

void vt100base::ReverseIndex()
{
    if (cursorRow_ != regionTop_) {
        if (cursorRow_ > 0)
            --cursorRow_;
        return;
    }
    if (selection_)
        selection_->BeforeScroll(regionTop_, regionBottom_, false);
    redrawAll_ = true;
    const int top = regionTop_;
    const int bottom = regionBottom_;
    if (scrollback_ > 0) {
        // The line that drops out of the region becomes the newest
        // scroll-back line, so the whole screen moves down one ring line.
        SaveScreenLines(0, rows_);
        RestoreLine(bottom, RingLine(0), true);
        const size_t C = size_t(columns_);
        screenOffset_ = (screenOffset_ + C) % RingCells();
        oldestOffset_ = (oldestOffset_ + C) % RingCells();
        for (int r = 0; r < rows_; ++r) {
            if (r < top || r > bottom)
                RestoreLine(r, RingLine(r), false);
            else if (r > top)
                RestoreLine(r - 1, RingLine(r), false);
        }
        ++scrolledLines_;
    } else {
        for (int r = bottom; r > top; --r)
            CopyRingLine(RingLine(r), RingLine(r - 1));
    }
    ClearLine(top);
    if (selection_)
        selection_->AfterScroll();
}

void vt100base::ClampCursor()
{
    if (mode_ & TermMode::Origin)
        cursorRow_ = std::clamp(cursorRow_, regionTop_, regionBottom_);
    else
        cursorRow_ = std::clamp(cursorRow_, 0, rows_ - 1);
    cursorColumn_ = std::clamp(cursorColumn_, 0, columns_ - 1);
}

void vt100base::SwitchToWideColour()
{
    if (wideColour_)
        return;
    const size_t ring = RingCells();
    auto widen = [](uint16_t c) { return uint16_t((c >> 4 & 0xF) << 8 | (c & 0xF)); };
    colours16_.reset(new uint16_t[ring]);
    for (size_t i = 0; i < ring; ++i)
        colours16_[i] = widen(colours8_[i]);
    colour_ = widen(colour_);
    saved_.colour = widen(saved_.colour);
    colours8_.reset();
    wideColour_ = true;
}

void vt100base::CarryOutPendingWrap()
{
    const int last = LastUsableColumn(cursorRow_);
    if (cursorColumn_ <= last)
        return;
    if (!alternateScreen_)
        lineFlags_[RingLine(cursorRow_)] = 0;
    if (mode_ & TermMode::AutoWrapOff) {
        cursorColumn_ = last;
    } else {
        cursorColumn_ = 0;
        Index();
    }
}

void vt100base::InsertCells(int64_t count)
{
    CarryOutPendingWrap();
    const int n = int(std::min<int64_t>(count, columns_ - cursorColumn_));
    if (n <= 0)
        return;
    const size_t base = LineStart(cursorRow_);
    const size_t at = base + size_t(cursorColumn_);
    const size_t moved = size_t(columns_ - cursorColumn_ - n);
    const uint8_t lineSize = rends_[base] & TermRendition::LineSize;
    std::copy_backward(chars_.get() + at, chars_.get() + at + moved, chars_.get() + at + moved + n);
    std::copy_backward(rends_.get() + at, rends_.get() + at + moved, rends_.get() + at + moved + n);
    if (wideColour_)
        std::copy_backward(colours16_.get() + at, colours16_.get() + at + moved, colours16_.get() + at + moved + n);
    else
        std::copy_backward(colours8_.get() + at, colours8_.get() + at + moved, colours8_.get() + at + moved + n);
    BlankCells(at, size_t(n), uint8_t(attributes_ & 0xFF), colour_);
    // The line size lives in the first cell and stays with the line.
    if (cursorColumn_ == 0 && moved)
        rends_[base + size_t(n)] &= uint8_t(~TermRendition::LineSize);
    rends_[base] = uint8_t((rends_[base] & ~TermRendition::LineSize) | lineSize);
    MarkLineDirty(cursorRow_);
}

void vt100base::DeleteCells(int64_t count)
{
    CarryOutPendingWrap();
    const int n = int(std::min<int64_t>(count, columns_ - cursorColumn_));
    if (n <= 0)
        return;
    const size_t base = LineStart(cursorRow_);
    const size_t at = base + size_t(cursorColumn_);
    const size_t moved = size_t(columns_ - cursorColumn_ - n);
    const uint8_t lineSize = rends_[base] & TermRendition::LineSize;
    std::copy_n(chars_.get() + at + n, moved, chars_.get() + at);
    std::copy_n(rends_.get() + at + n, moved, rends_.get() + at);
    if (wideColour_)
        std::copy_n(colours16_.get() + at + n, moved, colours16_.get() + at);
    else
        std::copy_n(colours8_.get() + at + n, moved, colours8_.get() + at);
    BlankCells(at + moved, size_t(n), 0, colour_);
    rends_[base] = uint8_t((rends_[base] & ~TermRendition::LineSize) | lineSize);
    MarkLineDirty(cursorRow_);
}

// ---------------------------------------------------------------------------
// Reset

void vt100base::Reset()
{
    if (!chars_ || closed_)
        return;
    cursorColumn_ = 0;
    cursorRow_ = 0;
    regionTop_ = 0;
    regionBottom_ = rows_ - 1;
    attributes_ = 0;
    colour_ = DefaultColour;
    DefaultTabStops(0);
    for (int r = 0; r < rows_; ++r) {
        lineFlags_[RingLine(r)] = 0;
        BlankCells(LineStart(r), size_t(columns_), 0, DefaultColour);
    }
    MarkAllDirty();
    redrawAll_ = true;
    charsets_[0] = charsets_[1] = 1;
    state_ = ParseState::Ground;
    utf8Need_ = 0;
    mode_ = TermMode::AutoRepeat;
}

// ---------------------------------------------------------------------------
// The byte parser

const char *vt100base::ReceiveByte(uint8_t b)
{
    if (!chars_ || closed_)
        return nullptr;
    // A sequence cut short by anything but a continuation byte is broken.
    if (utf8Need_ && b < 0x80)
        Utf8Invalid();

    if (state_ == ParseState::OSCTitle) {
        if (b == ';' && title_.isEmpty())
            return nullptr;
        if (b == 7 || b == 27 || b == 233) {
            state_ = ParseState::Ground;
            return nullptr;
        }
        // The title changes nothing here; keep a bounded copy only.
        if (title_.size() < 256)
            title_.append(char(b));
        return nullptr;
    }
    if (b < 0x20) {
        if (b == 0x1B) {
            state_ = ParseState::Escape;
            return nullptr;
        }
        return Control(b);
    }

    switch (state_) {
    case ParseState::Ground:
        PrintByte(b);
        return nullptr;
    case ParseState::Escape:
        state_ = ParseState::Ground;
        return EscapeFinal(b);
    case ParseState::CSI:
        if (b >= '0' && b <= '9') {
            if (paramIndex_ < MaxParams) {
                uint32_t &p = params_[size_t(paramIndex_)];
                const uint64_t v = uint64_t(p) * 10 + (b - '0');
                p = v > ParamLimit ? ParamLimit : uint32_t(v);
            }
        } else if (b == ';') {
            if (paramIndex_ < MaxParams)
                ++paramIndex_;
        } else if (b == '?') {
            privateFlag_ = true;
        } else {
            state_ = ParseState::Ground;
            return CSIFinal(b);
        }
        return nullptr;
    case ParseState::OSCStart:
        state_ = ParseState::Ground;
        if (b == '0' || b == '1' || b == '2') {
            title_.clear();
            state_ = ParseState::OSCTitle;
        } else if (b == '4') {
            oscIndex_ = 0;
            oscPhase_ = 0;
            oscDigits_ = 0;
            oscComponent_ = 0;
            oscRGB_ = {};
            state_ = ParseState::OSCColour;
        } else if (b == 'P') {
            linuxPaletteCount_ = 0;
            state_ = ParseState::OSCPalette;
        } else if (b == 'R') {
            ApplyPalette();
            redrawAll_ = true;
        }
        return nullptr;
    case ParseState::OSCColour:
    case ParseState::OSCPalette:
        OSCByte(b);
        return nullptr;
    case ParseState::G0:
    case ParseState::G1:
    case ParseState::G2: {
        const size_t which = state_ == ParseState::G0 ? 0 : state_ == ParseState::G1 ? 1 : 2;
        state_ = ParseState::Ground;
        switch (b) {
        case '0': charsets_[which] = 2; break;
        case '1': charsets_[which] = 3; break;
        case '2': charsets_[which] = 4; break;
        case 'A': charsets_[which] = 0; break;
        case 'B': charsets_[which] = 1; break;
        default: break;
        }
        return nullptr;
    }
    case ParseState::LineSize: {
        state_ = ParseState::Ground;
        const size_t first = LineStart(cursorRow_);
        if (b >= '3' && b <= '6') {
            rends_[first] &= uint8_t(~(TermRendition::LineSize | TermRendition::Found));
            if (b == '3')
                rends_[first] |= TermRendition::DoubleHeightUpper;
            else if (b == '4')
                rends_[first] |= TermRendition::DoubleHeightLower;
            else if (b == '6')
                rends_[first] |= TermRendition::DoubleWidth;
            redrawAll_ = true;
        } else if (b == '8') {
            for (int r = 0; r < rows_; ++r) {
                const size_t base = LineStart(r);
                std::fill_n(chars_.get() + base, size_t(columns_), uint16_t('E'));
                std::fill_n(rends_.get() + base, size_t(columns_), uint8_t(attributes_ & 0xFF));
                for (int c = 0; c < columns_; ++c)
                    SetCellColour(base + size_t(c), colour_);
            }
            MarkAllDirty();
            redrawAll_ = true;
        }
        return nullptr;
    }
    case ParseState::VT52Address:
        if (vt52Row_ < 0) {
            vt52Row_ = b - 32;
        } else {
            state_ = ParseState::Ground;
            const int base = (mode_ & TermMode::Origin) ? regionTop_ : 0;
            const int row = std::min(base + vt52Row_, regionBottom_);
            const int column = b - 32;
            cursorRow_ = row;
            cursorColumn_ = column == 0 ? 0 : std::min(column, LastUsableColumn(row));
        }
        return nullptr;
    case ParseState::OSCTitle:
        break;
    }
    return nullptr;
}

void vt100base::Receive(const char *data, size_t length, QByteArray &answers)
{
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    size_t i = 0;
    while (i < length) {
        if (state_ == ParseState::Ground && utf8Need_ == 0 && p[i] >= 0x20 && p[i] < 0x80 && chars_ && !closed_) {
            size_t j = i + 1;
            while (j < length && p[j] >= 0x20 && p[j] < 0x80)
                ++j;
            PrintAsciiRun(p + i, j - i);
            i = j;
            continue;
        }
        if (const char *answer = ReceiveByte(p[i]))
            answers.append(answer);
        ++i;
    }
}

const char *vt100base::Control(uint8_t b)
{
    switch (b) {
    case 0x00:
        return nullptr;
    case 0x05:
        if (answerback_.isEmpty())
            return "Corvantel\n";
        {
            const size_t n = std::min<size_t>(size_t(answerback_.size()), 98);
            std::memcpy(g_answer, answerback_.constData(), n);
            g_answer[n] = '\n';
            g_answer[n + 1] = 0;
        }
        return g_answer;
    case 0x07:
        if (window_)
            window_->Bell();
        return nullptr;
    case 0x08:
        if (log_)
            log_->Backspace();
        if (cursorColumn_ > 0)
            --cursorColumn_;
        return nullptr;
    case 0x09: {
        const int last = LastUsableColumn(cursorRow_);
        if (cursorColumn_ < last) {
            int c = cursorColumn_ + 1;
            while (c < last && !tabs_[size_t(c)])
                ++c;
            cursorColumn_ = c;
        }
        return nullptr;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
        lineFlags_[RingLine(cursorRow_)] = 1;
        Index();
        if (mode_ & TermMode::NewLine)
            cursorColumn_ = 0;
        return nullptr;
    case 0x0D:
        if (log_)
            LogChar('\r');
        cursorColumn_ = 0;
        return nullptr;
    case 0x0E:
        attributes_ |= 0x100;
        return nullptr;
    case 0x0F:
        attributes_ &= ~0x100u;
        return nullptr;
    default:
        PrintChar(b);
        return nullptr;
    }
}

void vt100base::SaveCursor(bool withCharsets)
{
    saved_.attributes = attributes_;
    saved_.colour = colour_;
    saved_.column = cursorColumn_;
    saved_.row = cursorRow_;
    if (withCharsets) {
        saved_.g0 = charsets_[0];
        saved_.g1 = charsets_[1];
    }
}

void vt100base::RestoreCursor(bool withCharsets)
{
    attributes_ = saved_.attributes;
    colour_ = saved_.colour;
    cursorColumn_ = saved_.column;
    cursorRow_ = saved_.row;
    if (withCharsets) {
        charsets_[0] = saved_.g0;
        charsets_[1] = saved_.g1;
    }
    ClampCursor();
}

const char *vt100base::EscapeFinal(uint8_t b)
{
    const bool vt52 = (mode_ & TermMode::VT52) != 0;
    switch (b) {
    case '#': state_ = ParseState::LineSize; break;
    case '(': state_ = ParseState::G0; break;
    case ')': state_ = ParseState::G1; break;
    case '*': state_ = ParseState::G2; break;
    case '7': SaveCursor(true); break;
    case '8': RestoreCursor(true); break;
    case '<': mode_ &= ~TermMode::VT52; break;
    case '=': mode_ |= TermMode::KeypadApp; break;
    case '>': mode_ &= ~TermMode::KeypadApp; break;
    case 'A':
        if (cursorRow_ > regionTop_)
            --cursorRow_;
        break;
    case 'B':
        if (cursorRow_ < regionBottom_)
            ++cursorRow_;
        break;
    case 'C':
        if (cursorColumn_ < columns_ - 1)
            ++cursorColumn_;
        break;
    case 'D':
        if (vt52) {
            if (cursorColumn_ > 0)
                --cursorColumn_;
        } else {
            Index();
        }
        break;
    case 'E':
        Index();
        cursorColumn_ = 0;
        break;
    case 'F':
    case 'G':
        attributes_ &= ~0x100u;
        charsets_[0] = b == 'F' ? 2 : 1;
        break;
    case 'H':
        if (vt52) {
            cursorColumn_ = 0;
            cursorRow_ = regionTop_;
        } else {
            tabs_[size_t(cursorColumn_)] = 1;
        }
        break;
    case 'I':
        lineFlags_[RingLine(cursorRow_)] = 1;
        ReverseIndex();
        break;
    case 'J':
        EraseScreenCells(cursorRow_, cursorColumn_, columns_ - 1, false);
        for (int r = cursorRow_ + 1; r < rows_; ++r)
            EraseScreenCells(r, 0, columns_ - 1, false);
        break;
    case 'K':
        EraseScreenCells(cursorRow_, cursorColumn_, columns_ - 1, false);
        break;
    case 'M':
        lineFlags_[RingLine(cursorRow_)] = 1;
        if (cursorRow_ > regionTop_)
            --cursorRow_;
        else
            ReverseIndex();
        break;
    case 'Y':
        vt52Row_ = -1;
        state_ = ParseState::VT52Address;
        break;
    case 'Z':
        return vt52 ? "\033/Z" : "\033[?1;2c";
    case '[':
        params_ = {};
        paramIndex_ = 0;
        privateFlag_ = false;
        state_ = ParseState::CSI;
        break;
    case ']':
        state_ = ParseState::OSCStart;
        break;
    case 'c':
        Reset();
        break;
    default:
        break;
    }
    return nullptr;
}

const char *vt100base::CSIFinal(uint8_t b)
{
    const int64_t n = CountParam();
    switch (b) {
    case '@':
        InsertCells(n);
        break;
    case 'A':
    case 'F':
        if (cursorRow_ >= regionTop_)
            cursorRow_ = ClampInt(int64_t(cursorRow_) - n, regionTop_, rows_ - 1);
        else
            cursorRow_ = ClampInt(int64_t(cursorRow_) - n, 0, rows_ - 1);
        if (b == 'F')
            cursorColumn_ = 0;
        break;
    case 'B':
    case 'E':
        if (cursorRow_ <= regionBottom_)
            cursorRow_ = ClampInt(int64_t(cursorRow_) + n, 0, regionBottom_);
        else
            cursorRow_ = ClampInt(int64_t(cursorRow_) + n, 0, rows_ - 1);
        if (b == 'E')
            cursorColumn_ = 0;
        break;
    case 'C':
        cursorColumn_ = ClampInt(int64_t(cursorColumn_) + n, 0, columns_ - 1);
        break;
    case 'D':
        cursorColumn_ = ClampInt(int64_t(cursorColumn_) - n, 0, columns_ - 1);
        break;
    case 'G':
    case '`':
        cursorColumn_ = ClampInt(int64_t(std::max<uint32_t>(Param(0), 1)) - 1, 0, columns_ - 1);
        break;
    case 'H':
    case 'f': {
        const int64_t p1 = std::max<uint32_t>(Param(0), 1);
        const int64_t p2 = std::max<uint32_t>(Param(1), 1);
        int row;
        if (mode_ & TermMode::Origin)
            row = ClampInt(regionTop_ + p1 - 1, 0, regionBottom_);
        else
            row = ClampInt(p1 - 1, 0, rows_ - 1);
        if (row != cursorRow_)
            lineFlags_[RingLine(cursorRow_)] = 1;
        cursorRow_ = row;
        cursorColumn_ = ClampInt(p2 - 1, 0, LastUsableColumn(row));
        break;
    }
    case 'J':
        switch (Param(0)) {
        case 0:
            EraseScreenCells(cursorRow_, cursorColumn_, columns_ - 1, false);
            for (int r = cursorRow_ + 1; r < rows_; ++r)
                EraseScreenCells(r, 0, columns_ - 1, false);
            break;
        case 1:
            for (int r = 0; r < cursorRow_; ++r)
                EraseScreenCells(r, 0, columns_ - 1, false);
            EraseScreenCells(cursorRow_, 0, cursorColumn_, false);
            break;
        case 2:
            for (int r = 0; r < rows_; ++r)
                EraseScreenCells(r, 0, columns_ - 1, false);
            break;
        default:
            break;
        }
        break;
    case 'K':
        switch (Param(0)) {
        case 0: EraseScreenCells(cursorRow_, cursorColumn_, columns_ - 1, true); break;
        case 1: EraseScreenCells(cursorRow_, 0, cursorColumn_, true); break;
        case 2: EraseScreenCells(cursorRow_, 0, columns_ - 1, true); break;
        default: break;
        }
        break;
    case 'L':
        if (cursorRow_ <= regionBottom_) {
            const int count = int(std::min<int64_t>(n, regionBottom_ - cursorRow_ + 1));
            const int top = regionTop_;
            regionTop_ = cursorRow_;
            for (int i = 0; i < count; ++i)
                ReverseIndex();
            regionTop_ = top;
        }
        break;
    case 'M':
        if (cursorRow_ <= regionBottom_) {
            const int count = int(std::min<int64_t>(n, regionBottom_ - cursorRow_ + 1));
            const int top = regionTop_;
            const int row = cursorRow_;
            regionTop_ = cursorRow_;
            cursorRow_ = regionBottom_;
            for (int i = 0; i < count; ++i)
                Index();
            regionTop_ = top;
            cursorRow_ = row;
        }
        break;
    case 'P':
        DeleteCells(n);
        break;
    case 'S':
    case 'T': {
        // Beyond the region's height every further step only repeats a blank screen.
        const int count = int(std::min<int64_t>(n, regionBottom_ - regionTop_ + 1));
        const int row = cursorRow_;
        cursorRow_ = b == 'S' ? regionBottom_ : regionTop_;
        for (int i = 0; i < count; ++i) {
            if (b == 'S')
                Index();
            else
                ReverseIndex();
        }
        cursorRow_ = row;
        break;
    }
    case 'X':
        if (cursorColumn_ <= LastUsableColumn(cursorRow_)) {
            const int64_t last = std::min<int64_t>(int64_t(cursorColumn_) + n - 1, columns_ - 1);
            EraseScreenCells(cursorRow_, cursorColumn_, int(last), false);
        }
        break;
    case 'Z': {
        const int64_t count = std::min<int64_t>(n, columns_);
        for (int64_t i = 0; i < count && cursorColumn_ > 0; ++i) {
            --cursorColumn_;
            while (cursorColumn_ > 0 && !tabs_[size_t(cursorColumn_)])
                --cursorColumn_;
        }
        break;
    }
    case 'c':
        if (!privateFlag_)
            return "\033[?1;2c";
        break;
    case 'd': {
        const int64_t p1 = std::max<uint32_t>(Param(0), 1);
        const int64_t base = (mode_ & TermMode::Origin) ? regionTop_ : 0;
        cursorRow_ = ClampInt(base + p1 - 1, 0, rows_ - 1);
        ClampCursor();
        break;
    }
    case 'g':
        if (Param(0) == 0)
            tabs_[size_t(cursorColumn_)] = 0;
        else if (Param(0) == 3)
            std::fill_n(tabs_.get(), size_t(columns_) + 1, uint8_t(0));
        break;
    case 'h':
    case 'l':
        SetModes(b == 'h');
        break;
    case 'm':
        SelectGraphicRendition();
        break;
    case 'n':
        if (Param(0) == 5)
            return "\033[0n";
        if (Param(0) == 6) {
            std::snprintf(g_answer, sizeof g_answer, "\033[%d;%dR", cursorRow_ + 1, cursorColumn_ + 1);
            return g_answer;
        }
        break;
    case 'q':
        for (int i = 0; i < ParamCount(); ++i) {
            const uint32_t p = Param(i);
            if (p == 0)
                mode_ &= ~TermMode::Leds;
            else if (p <= 4)
                mode_ |= TermMode::Led1 << (p - 1);
        }
        if (window_)
            window_->TerminalHook();
        break;
    case 'r': {
        const uint32_t p1 = Param(0);
        const uint32_t p2 = Param(1);
        regionTop_ = (p1 >= 1 && p1 <= uint32_t(rows_ - 1)) ? int(p1) - 1 : 0;
        regionBottom_ = (p2 >= uint32_t(regionTop_ + 1) && p2 <= uint32_t(rows_)) ? int(p2) - 1 : rows_ - 1;
        cursorColumn_ = 0;
        cursorRow_ = regionTop_;
        break;
    }
    case 's':
        SaveCursor(false);
        break;
    case 'u':
        RestoreCursor(false);
        break;
    case 'x':
        return Param(0) == 1 ? "\033[3;1;1;120;120;1;255x" : "\033[2;1;1;120;120;1;255x";
    default:
        break;
    }
    return nullptr;
}

void vt100base::SetModes(bool on)
{
    for (int i = 0; i < ParamCount(); ++i) {
        const uint32_t p = Param(i);
        uint32_t bits = 0;
        if (!privateFlag_) {
            switch (p) {
            case 2: bits = TermMode::KeyboardAction; break;
            case 4: bits = TermMode::Insert; break;
            case 12: bits = TermMode::SendReceive; break;
            case 20: bits = TermMode::LineFeedNewLine | TermMode::NewLine; break;
            default: break;
            }
            SetModeBits(bits, on);
            continue;
        }
        switch (p) {
        case 1: SetModeBits(TermMode::CursorKeysApp, on); break;
        case 2: SetModeBits(TermMode::VT52, !on); break;
        case 3:
            if (on && !(mode_ & TermMode::Columns132)) {
                mode_ |= TermMode::Columns132;
                ResizeWindowToCells(132, rows_);
            } else if (!on && (mode_ & TermMode::Columns132)) {
                mode_ &= ~TermMode::Columns132;
                ResizeWindowToCells(80, rows_);
            }
            break;
        case 4: SetModeBits(TermMode::SmoothScroll, on); break;
        case 5:
            if (on != ((mode_ & TermMode::ReverseScreen) != 0)) {
                colour_ = on ? (wideColour_ ? 0x700 : 0x70) : DefaultColour;
                for (int r = 0; r < rows_; ++r) {
                    const size_t base = LineStart(r);
                    for (size_t c = 0; c < size_t(columns_); ++c) {
                        if (wideColour_) {
                            const uint16_t v = colours16_[base + c];
                            colours16_[base + c] = uint16_t(v >> 8 | v << 8);
                        } else {
                            const uint8_t v = colours8_[base + c];
                            colours8_[base + c] = uint8_t(v >> 4 | v << 4);
                        }
                    }
                }
                redrawAll_ = true;
                SetModeBits(TermMode::ReverseScreen, on);
            }
            break;
        case 6: SetModeBits(TermMode::Origin, on); break;
        case 7: SetModeBits(TermMode::AutoWrapOff, !on); break;
        case 8: SetModeBits(TermMode::AutoRepeat, on); break;
        case 18: SetModeBits(TermMode::PrintFormFeed, on); break;
        case 19: SetModeBits(TermMode::PrintExtent, on); break;
        case 25: SetModeBits(TermMode::CursorHidden, !on); break;
        case 47:
        case 1047:
        case 1048:
        case 1049: alternateScreen_ = on; break;
        default: break;
        }
    }
}

void vt100base::SetForegroundBasic(int value)
{
    if (!wideColour_) {
        colour_ = uint16_t((colour_ & 0xF8) | value);
        return;
    }
    const uint16_t fg = colour_ & 0xFF;
    const uint16_t next = fg < 16 ? uint16_t((fg & 8) | value) : uint16_t(value);
    colour_ = uint16_t((colour_ & 0xFF00) | next);
}

void vt100base::SetColour256(bool background, uint32_t value)
{
    if (value > 255)
        return;
    if (value > 15 && !wideColour_)
        SwitchToWideColour();
    if (!wideColour_)
        colour_ = background ? uint16_t((colour_ & 0x0F) | value << 4) : uint16_t((colour_ & 0xF0) | value);
    else
        colour_ = background ? uint16_t((colour_ & 0x00FF) | value << 8) : uint16_t((colour_ & 0xFF00) | value);
}

void vt100base::SelectGraphicRendition()
{
    const int count = ParamCount();
    for (int i = 0; i < count; ++i) {
        const uint32_t p = Param(i);
        const uint16_t fg = wideColour_ ? (colour_ & 0xFF) : (colour_ & 0x0F);
        switch (p) {
        case 0:
            // The character set in use (shift out) is no rendition.
            attributes_ &= ~0xFFu;
            colour_ = DefaultColour;
            break;
        case 1:
            if (fg < 16)
                colour_ |= 8;
            break;
        case 2:
        case 21:
        case 22:
            if (fg < 16)
                colour_ &= uint16_t(~8u);
            break;
        case 4: attributes_ |= TermRendition::Underline; break;
        case 5: attributes_ |= TermRendition::Blink; break;
        case 7: attributes_ |= TermRendition::Reverse; break;
        case 24: attributes_ &= ~uint32_t(TermRendition::Underline); break;
        case 25: attributes_ &= ~uint32_t(TermRendition::Blink); break;
        case 27: attributes_ &= ~uint32_t(TermRendition::Reverse); break;
        case 38:
            if (i + 2 < count && Param(i + 1) == 5 && Supports256Colours()) {
                SetColour256(false, Param(i + 2));
                i += 2;
            } else {
                attributes_ |= TermRendition::Underline;
                SetForegroundBasic(7);
            }
            break;
        case 39:
            attributes_ &= ~uint32_t(TermRendition::Underline);
            SetForegroundBasic(7);
            break;
        case 48:
            if (i + 2 < count && Param(i + 1) == 5 && Supports256Colours()) {
                SetColour256(true, Param(i + 2));
                i += 2;
            }
            break;
        case 49:
            colour_ &= wideColour_ ? 0x00FF : 0x0F;
            break;
        default:
            if (p >= 30 && p <= 37) {
                SetForegroundBasic(int(p - 30));
            } else if (p >= 40 && p <= 47) {
                const uint32_t v = p - 40;
                if (!wideColour_) {
                    colour_ = uint16_t((colour_ & 0x8F) | v << 4);
                } else {
                    const uint16_t bg = colour_ >> 8;
                    const uint16_t next = bg < 16 ? uint16_t((bg & 8) | v) : uint16_t(v);
                    colour_ = uint16_t((colour_ & 0x00FF) | next << 8);
                }
            }
            break;
        }
    }
}

void vt100base::OSCByte(uint8_t b)
{
    if (state_ == ParseState::OSCPalette) {
        if (HexValue(b) < 0) {
            state_ = ParseState::Ground;
            return;
        }
        linuxPalette_[size_t(linuxPaletteCount_++)] = uint8_t(HexValue(b));
        if (linuxPaletteCount_ == 7) {
            const auto &d = linuxPalette_;
            palette_[d[0]] = uint32_t(d[1] << 4 | d[2]) | uint32_t(d[3] << 4 | d[4]) << 8 |
                             uint32_t(d[5] << 4 | d[6]) << 16;
            redrawAll_ = true;
            state_ = ParseState::Ground;
        }
        return;
    }
    // xterm colour: 4;index;rgb:rr/gg/bb
    if (oscPhase_ == 0) {
        if (b >= '0' && b <= '9') {
            oscIndex_ = (oscIndex_ * 10 + (b - '0')) % 256;
            ++oscDigits_;
        } else if (b == ';') {
            if (oscDigits_) {
                oscPhase_ = 1;
                oscDigits_ = 0;
            }
        } else {
            state_ = ParseState::Ground;
        }
        return;
    }
    if (oscPhase_ == 1) {
        // The "rgb:" prefix; its "b" is no digit.
        if (b == 'r' || b == 'g' || b == 'b')
            return;
        if (b == ':') {
            oscPhase_ = 2;
            return;
        }
        if (HexValue(b) < 0) {
            state_ = ParseState::Ground;
            return;
        }
        oscPhase_ = 2;
    }
    if (b == '/') {
        oscComponent_ = std::min(oscComponent_ + 1, 2);
        return;
    }
    const int v = HexValue(b);
    if (v < 0) {
        state_ = ParseState::Ground;
        return;
    }
    uint32_t &component = oscRGB_[size_t(oscComponent_)];
    component = (component << 4 | uint32_t(v)) & 0xFF;
    if (++oscDigits_ == 6) {
        palette_[size_t(oscIndex_)] = oscRGB_[0] | oscRGB_[1] << 8 | oscRGB_[2] << 16;
        redrawAll_ = true;
        state_ = ParseState::Ground;
    }
}

// ---------------------------------------------------------------------------
// Printing

void vt100base::Utf8Invalid()
{
    utf8Need_ = 0;
    if (!utf8Reported_) {
        utf8Reported_ = true;
        if (window_)
            window_->SetStatusMessage(
                QStringLiteral("An invalid UTF-8 character was received.  The host may not be sending UTF-8."));
    }
    PrintChar(0xFFFD);
}

void vt100base::PrintByte(uint8_t b)
{
    if (!utf8_ || b < 0x80) {
        PrintChar(b);
        return;
    }
    if (b < 0xC0) {
        if (!utf8Need_) {
            Utf8Invalid();
            return;
        }
        utf8Code_ = utf8Code_ << 6 | (b & 0x3F);
        if (--utf8Need_ == 0) {
            const uint32_t code = utf8Code_;
            if (code < utf8Min_ || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
                Utf8Invalid(); // over-long forms and surrogates are no characters
            else
                PrintChar(code);
        }
        return;
    }
    if (utf8Need_)
        Utf8Invalid();
    if (b <= 0xC1 || b >= 0xF5) {
        Utf8Invalid();
    } else if (b < 0xE0) {
        utf8Need_ = 1;
        utf8Code_ = b & 0x1F;
        utf8Min_ = 0x80;
    } else if (b < 0xF0) {
        utf8Need_ = 2;
        utf8Code_ = b & 0x0F;
        utf8Min_ = 0x800;
    } else {
        utf8Need_ = 3;
        utf8Code_ = b & 0x07;
        utf8Min_ = 0x10000;
    }
}

void vt100base::PrintChar(uint32_t code)
{
    if (log_)
        LogChar(code);
    // A cell holds one UTF-16 unit: what does not fit shows as the replacement character.
    if (code > 0xFFFF)
        code = 0xFFFD;
    switch (code) {
    case 0x2010:
    case 0x2012:
    case 0x2212: code = '-'; break;
    case 0x22C5: code = 0x2022; break;
    default: break;
    }
    if (code >= 0x300 && code <= 0x30F && cursorColumn_ > 0) {
        // The accent joins the letter before the cursor, also when a wrap is pending.
        const int column = std::min(cursorColumn_, columns_) - 1;
        const size_t i = ScreenIndex(cursorRow_, column);
        if (const uint16_t composed = Compose(chars_[i], code)) {
            chars_[i] = composed;
            dirty_[size_t(cursorRow_) * size_t(columns_) + size_t(column)] = 1;
            return;
        }
    }
    PutCell(uint16_t(code));
}

void vt100base::PutCell(uint16_t code)
{
    CarryOutPendingWrap();
    if ((mode_ & TermMode::Insert) && cursorColumn_ < LastUsableColumn(cursorRow_))
        InsertCells(1);
    const uint8_t set = charsets_[(attributes_ & 0x100) ? 1 : 0];
    if (set == 0 && code == '#')
        code = 0x9C;
    else if (set == 2 && code >= 0x5F && code <= 0x7E)
        code |= 0x80;
    const size_t i = ScreenIndex(cursorRow_, cursorColumn_);
    chars_[i] = code;
    rends_[i] = uint8_t((rends_[i] & 0xE0) | (attributes_ & 0xFF));
    SetCellColour(i, colour_);
    dirty_[size_t(cursorRow_) * size_t(columns_) + size_t(cursorColumn_)] = 1;
    ++cursorColumn_;
}

void vt100base::PrintAsciiRun(const uint8_t *data, size_t length)
{
    if (log_)
        log_->WriteAscii(data, length);
    while (length) {
        const int last = LastUsableColumn(cursorRow_);
        if (cursorColumn_ > last || (mode_ & TermMode::Insert)) {
            PutCell(*data++);
            --length;
            continue;
        }
        const size_t k = std::min(length, size_t(last + 1 - cursorColumn_));
        const size_t base = ScreenIndex(cursorRow_, cursorColumn_);
        const uint8_t set = charsets_[(attributes_ & 0x100) ? 1 : 0];
        uint16_t *chars = chars_.get() + base;
        if (set == 0 || set == 2) {
            for (size_t j = 0; j < k; ++j) {
                uint16_t c = data[j];
                if (set == 0 && c == '#')
                    c = 0x9C;
                else if (set == 2 && c >= 0x5F && c <= 0x7E)
                    c |= 0x80;
                chars[j] = c;
            }
        } else {
            for (size_t j = 0; j < k; ++j)
                chars[j] = data[j];
        }
        uint8_t *rends = rends_.get() + base;
        const uint8_t attr = uint8_t(attributes_ & 0xFF);
        for (size_t j = 0; j < k; ++j)
            rends[j] = uint8_t((rends[j] & 0xE0) | attr);
        if (wideColour_)
            std::fill_n(colours16_.get() + base, k, colour_);
        else
            std::fill_n(colours8_.get() + base, k, uint8_t(colour_));
        std::fill_n(dirty_.get() + size_t(cursorRow_) * size_t(columns_) + size_t(cursorColumn_), k, uint8_t(1));
        cursorColumn_ += int(k);
        data += k;
        length -= k;
    }
}

// ---------------------------------------------------------------------------
// Key and character encoding

const char *vt100base::EncodeChar(char16_t code, int *length)
{
    auto result = [length](const char *text, int n) {
        if (length)
            *length = n;
        return text;
    };
    if ((mode_ & TermMode::KeyRepeating) && !(mode_ & TermMode::AutoRepeat))
        return result(nullptr, 0);
    if (code == 13 && (mode_ & TermMode::LineFeedNewLine))
        return result("\r\n", 2);
    if (utf8_ && (code >= 0x80 || pendingHighSurrogate_)) {
        // UTF-8 has no surrogates: a pair becomes one four-byte character,
        // and a unit without its partner the replacement character.
        int n = 0;
        auto put = [&n](uint32_t c) {
            if (c < 0x80) {
                g_encodedChar[n++] = char(c);
            } else if (c < 0x800) {
                g_encodedChar[n++] = char(0xC0 | c >> 6);
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                g_encodedChar[n++] = char(0xE0 | c >> 12);
                g_encodedChar[n++] = char(0x80 | (c >> 6 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            } else {
                g_encodedChar[n++] = char(0xF0 | c >> 18);
                g_encodedChar[n++] = char(0x80 | (c >> 12 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c >> 6 & 0x3F));
                g_encodedChar[n++] = char(0x80 | (c & 0x3F));
            }
        };
        const char16_t high = pendingHighSurrogate_;
        pendingHighSurrogate_ = 0;
        if (high && code >= 0xDC00 && code <= 0xDFFF) {
            put(0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(code) - 0xDC00));
        } else {
            if (high)
                put(0xFFFD);
            if (code >= 0xD800 && code <= 0xDBFF)
                pendingHighSurrogate_ = code;
            else
                put(code >= 0xDC00 && code <= 0xDFFF ? 0xFFFD : code);
        }
        g_encodedChar[n] = 0;
        return result(n ? g_encodedChar : nullptr, n);
    }
    g_encodedChar[0] = char(code & 0xFF);
    g_encodedChar[1] = 0;
    return result(g_encodedChar, 1);
}

const char *vt100base::EncodeKey(int virtualKey, uint8_t modifiers, int *length)
{
    const char *out = nullptr;
    auto done = [&out, length]() {
        if (length)
            *length = out ? int(std::strlen(out)) : 0;
        return out;
    };
    if ((mode_ & TermMode::KeyRepeating) && !(mode_ & TermMode::AutoRepeat))
        return done();
    const bool vt52 = (mode_ & TermMode::VT52) != 0;
    const bool cursorApp = (mode_ & TermMode::CursorKeysApp) != 0;
    const bool keypadApp = (mode_ & TermMode::KeypadApp) != 0;
    const bool pfKeys = (mode_ & TermMode::PFKeysOnKeypad) != 0;
    const bool xterm = Supports256Colours();
    auto keypad = [vt52](char final) {
        g_encodedKey[0] = '\033';
        g_encodedKey[1] = vt52 ? '?' : 'O';
        g_encodedKey[2] = final;
        g_encodedKey[3] = 0;
        return g_encodedKey;
    };

    switch (virtualKey) {
    case VK::CANCEL:
        out = answerback_.isEmpty() ? nullptr : answerback_.constData();
        break;
    case VK::PRIOR:
        if (modifiers & KeyMod::Shift) {
            ShowSavedPage(-rows_);
            break;
        }
        out = "\033[5~";
        break;
    case VK::NEXT:
        if (modifiers & KeyMod::Shift) {
            ShowSavedPage(rows_);
            break;
        }
        out = "\033[6~";
        break;
    case VK::END: out = "\033[4~"; break;
    case VK::HOME: out = "\033[1~"; break;
    case VK::INSERT: out = "\033[2~"; break;
    case VK::DELETE_: out = xterm ? "\033[3~" : "\x7f"; break;
    case VK::UP: out = vt52 ? "\033A" : cursorApp ? "\033OA" : "\033[A"; break;
    case VK::DOWN: out = vt52 ? "\033B" : cursorApp ? "\033OB" : "\033[B"; break;
    case VK::LEFT:
        out = vt52 ? "\033D" : cursorApp ? "\033OD" : (modifiers & KeyMod::Ctrl) ? "\033[1;5D" : "\033[D";
        break;
    case VK::RIGHT:
        out = vt52 ? "\033C" : cursorApp ? "\033OC" : (modifiers & KeyMod::Ctrl) ? "\033[1;5C" : "\033[C";
        break;
    case VK::NUMLOCK: out = pfKeys ? (vt52 ? "\033P" : "\033OP") : nullptr; break;
    case VK::DIVIDE: out = pfKeys ? (vt52 ? "\033Q" : "\033OQ") : nullptr; break;
    case VK::MULTIPLY: out = pfKeys ? (vt52 ? "\033R" : "\033OR") : nullptr; break;
    case VK::SUBTRACT: out = pfKeys ? (vt52 ? "\033S" : "\033OS") : nullptr; break;
    case VK::SCROLL: out = "\n"; break;
    case TermKey::KeypadMinus: out = keypadApp ? keypad('m') : EncodeChar(u'-'); break;
    case TermKey::KeypadComma: out = keypadApp ? keypad('l') : EncodeChar(u','); break;
    case TermKey::KeypadPeriod: out = keypadApp ? keypad('n') : EncodeChar(u'.'); break;
    case TermKey::KeypadEnter: out = keypadApp ? keypad('M') : EncodeChar(u'\r'); break;
    default:
        if (virtualKey >= VK::NUMPAD0 && virtualKey <= VK::NUMPAD9) {
            if (keypadApp && !xterm)
                out = keypad(char('p' + (virtualKey - VK::NUMPAD0)));
        } else if (virtualKey >= VK::F1 && virtualKey <= VK::F5) {
            static const char *const xtermKeys[] = {"\033[11~", "\033[12~", "\033[13~", "\033[14~", "\033[15~"};
            static const char *const linuxKeys[] = {"\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E"};
            out = (xterm ? xtermKeys : linuxKeys)[virtualKey - VK::F1];
        } else if (virtualKey >= VK::F6 && virtualKey <= VK::F12) {
            static const char *const keys[] = {"\033[17~", "\033[18~", "\033[19~", "\033[20~",
                                               "\033[21~", "\033[23~", "\033[24~"};
            out = keys[virtualKey - VK::F6];
        }
        break;
    }
    return done();
}
