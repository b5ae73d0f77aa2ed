/*
 * Turns mouse presses, drags and searches into one range of buffer cells, and keeps that range on
 * its text while the terminal scrolls. Mouse input passes through click and drag rules to
 * StartSelection and ExtendSelection, and both the mouse and FindText settle the range in
 * SetSelectionEnd, which also rewrites the per-cell Selected bits and repaints. Stored positions
 * go stale as lines scroll, so Follow must run before they are used. A partial scroll needs
 * BeforeScroll ahead of the cells moving and AfterScroll behind it. The wheel functions at the end
 * are plain arithmetic on a stored setting.
 */
#include "session/Termselect.h"

#include "core/Options.h"
#include "platform/Registry.h"
#include "session/TermVT100esque.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// Only U+0020 separates words, so punctuation belongs to the word it touches.
bool IsSpace(uint16_t c) { return c == u' '; }

// Folds one UTF-16 unit to one unit, so a search text and the cells can be compared index by
// index.
uint16_t Fold(uint16_t c, bool caseSensitive) { return caseSensitive ? c : QChar(c).toCaseFolded().unicode(); }

} // namespace

TermSelection::TermSelection(vt100base &term) : term(term)
{
    // The starting point for Follow: lines scrolled before this object existed must not shift its
    // positions.
    scrolledAt = term.GetScrolledLines();
    cellsAt = Cells();
}

int64_t TermSelection::Cells() const
{
    return term.GetBufferCells();
}

// Turns the growth of the scrolled-line counter into a cell shift. With 80 columns and 3 new lines
// the shift is 240: position 1000 becomes 760, position 200 becomes -1. A counter that went back
// gives no shift and only sets a new starting point.
void TermSelection::Follow()
{
    const int64_t scrolled = term.GetScrolledLines();
    const int64_t cells = Cells();
    const int64_t shift = scrolled > scrolledAt ? (scrolled - scrolledAt) * term.GetColumns() : 0;
    scrolledAt = scrolled;
    if (shift == 0 && cells == cellsAt)
        return;
    cellsAt = cells;
    for (int64_t *p : {&anchor, &start, &end, &markFrom, &markTo, &findPos, &findStart}) {
        if (*p < 0)
            continue;
        *p -= shift;
        // The upper test matters when the buffer has become smaller: positions past its new end
        // are dropped too.
        if (*p < 0 || *p >= cells)
            *p = -1;
    }
    // A selection cut at the oldest line keeps what is left of it.
    if (end >= 0 && start < 0)
        start = 0;
    // The marked range is cut at the oldest line in the same way, so that Mark later starts from a
    // valid cell.
    if (markTo >= 0 && markFrom < 0)
        markFrom = 0;
    // Losing the end drops the whole selection, even where start is still a valid position.
    if (end < 0) {
        start = anchor = -1;
        count = 0;
    } else {
        count = end - start + 1;
    }
    if (markTo < 0)
        markFrom = -1;
}

// Works out where each position's line will be after a scroll, so it has to run while the cells
// are still in their old places.
void TermSelection::BeforeScroll(int top, int bottom, bool up)
{
    // Settles earlier scrolls first; the mapping below accounts for this one line only.
    Follow();
    const int rows = term.GetRows();
    // The whole screen scrolling up moves every position alike: Follow
    // takes care of that afterwards.
    if (up && top == 0 && bottom == rows - 1)
        return;
    if (end < 0 && findPos < 0 && findStart < 0)
        return;
    const int64_t C = term.GetColumns();
    const int64_t S = term.GetScrollbackLines();
    // Index always turns the ring; ReverseIndex only with scroll-back.
    const bool rotates = up || S > 0;
    auto map = [&](int64_t p) -> int64_t {
        if (p < 0)
            return p;
        const int64_t line = p / C;
        const int64_t column = p % C;
        const int64_t r = line - S;
        int64_t to = line;
        if (r < 0)
            to = rotates ? line - 1 : line;
        else if (r < top || r > bottom)
            to = line;
        else if (up)
            to = r == top ? S - 1 : line - 1;
        else
            to = r == bottom ? (S > 0 ? S - 1 : -1) : line + 1;
        return to < 0 ? -1 : to * C + column;
    };
    // The marked range is left out: AfterScroll sets it anew from the selection.
    for (int64_t *p : {&anchor, &start, &end, &findPos, &findStart})
        *p = map(*p);
    if (start < 0 || end < 0) {
        // Half of the selection left the buffer: what stays is one end.
        start = end = std::max(start, end);
        anchor = start;
    } else if (start > end) {
        std::swap(start, end);
    }
    count = end >= 0 ? end - start + 1 : 0;
    if (end < 0)
        anchor = -1;
    // Follow must not move them again for this scroll.
    if (rotates)
        ++scrolledAt;
    remark = true;
}

// Does its work only when BeforeScroll mapped positions for this scroll; after a whole-screen
// scroll it returns at once.
void TermSelection::AfterScroll()
{
    if (!remark)
        return;
    remark = false;
    Follow();
    // The marks moved with the cells; the screen and the newest scroll-back
    // line now say again what the positions say.
    const int64_t C = term.GetColumns();
    const int64_t S = term.GetScrollbackLines();
    // Starts one line above the screen because the row scrolled out may now be there; without
    // scroll-back it starts at cell 0.
    const int64_t from = std::max<int64_t>(0, (S - 1) * C);
    // Writes the bit both ways, so cells that moved out of the range lose it; with no selection
    // every cell here is cleared.
    for (int64_t i = from; i < Cells(); ++i)
        term.SetBufferRenditionBits(i, TermRendition::Selected, end >= 0 && i >= start && i <= end);
    markFrom = end >= 0 ? start : -1;
    markTo = end >= 0 ? end : -1;
}

// Example: cells of 8 by 16 pixels, 80 columns, view top 100 and no horizontal offset put the
// point (20, 35) at row 2, column 2, which is cell 102 * 80 + 2 = 8162. Needs at least one row and
// one column, or the clamp bounds would cross.
int64_t TermSelection::CellAt(int x, int y) const
{
    const int columns = term.GetColumns();
    const int cw = std::max(1, term.GetCellWidth());
    const int ch = std::max(1, term.GetCellHeight());
    const int row = std::clamp(y / ch, 0, term.GetRows() - 1);
    const int column = std::clamp(x / cw + term.GetHorizontalOffset(), 0, columns - 1);
    return (int64_t(term.GetViewTop()) + row) * columns + column;
}

// Ignored while another selection is in progress, so callers that want a new one call EndSelection
// first.
void TermSelection::StartSelection(int x, int y, int newMode)
{
    if (mode != SelectMode::Idle)
        return;
    SetSelectionEnd(-1);
    mode = newMode;
    // Sets the ends but leaves the count at 0: in character mode a press alone selects nothing
    // until ExtendSelection runs.
    anchor = start = end = CellAt(x, y);
    term.SetModeBits(TermMode::Selecting, true);
    if (mode == SelectMode::Words || mode == SelectMode::Lines)
        ExtendSelection(x, y);
}

void TermSelection::ExtendSelection(int x, int y)
{
    if (term.GetMode() & TermMode::Selecting)
        SetSelectionEnd(CellAt(x, y));
}

// Ends only the selecting; the range and its marks stay for copying.
void TermSelection::EndSelection()
{
    mode = SelectMode::Idle;
    term.SetModeBits(TermMode::Selecting, false);
}

// Looks at the cell before n, never at n itself, and runs on across row boundaries, so a word
// wrapped at the margin is taken whole.
int64_t TermSelection::WordStart(int64_t n) const
{
    while (n > 0 && !IsSpace(term.GetBufferChar(n - 1)))
        --n;
    return n;
}

int64_t TermSelection::WordEnd(int64_t n) const
{
    const int64_t last = Cells() - 1;
    while (n < last && !IsSpace(term.GetBufferChar(n + 1)))
        ++n;
    return n;
}

// Moves the Selected bits from the old inclusive range to the new one, touching only cells in
// either. From 10..20 to 15..30, the first pass clears 10..14 and sets 15..20, and the second sets
// 21..30. A negative from means no old range, a negative newFrom only clears.
void TermSelection::Mark(int64_t from, int64_t to, int64_t newFrom, int64_t newTo)
{
    auto apply = [this, newFrom, newTo](int64_t a, int64_t b) {
        for (int64_t i = a; i <= b; ++i) {
            term.SetBufferRenditionBits(i, TermRendition::Selected, i >= newFrom && i <= newTo);
        }
    };
    if (from >= 0)
        apply(from, to);
    if (newFrom >= 0) {
        // Only the part of the new range outside the old one needs marking.
        if (from < 0 || newTo < from || newFrom > to) {
            apply(newFrom, newTo);
        } else {
            if (newFrom < from)
                apply(newFrom, from - 1);
            if (newTo > to)
                apply(to + 1, newTo);
        }
    }
}

// Keeps one side fixed and moves the other to n. The range is stored in ascending order, so the
// anchor tells which of start and end is the fixed side. Without a start, n begins a new range.
void TermSelection::SetSelectionEnd(int64_t n)
{
    Follow();
    const int64_t cells = Cells();
    if (n >= cells)
        n = cells - 1;
    if (n < 0 || start < 0) {
        Mark(markFrom, markTo, -1, -1);
        markFrom = markTo = -1;
        if (n < 0) {
            anchor = start = end = -1;
            count = 0;
            term.RedrawAll();
            term.Paint();
            return;
        }
        anchor = start = end = n;
    }

    // The stored start becomes the anchor's side.
    if (end == anchor)
        std::swap(start, end);

    // Widens both sides to whole words. In "one two three", a press on cell 5 selects 4..6;
    // dragging to 9 gives 4..12, and back to 1 gives 0..6, so the first word always stays in. A
    // press on a space selects just that cell.
    if (mode == SelectMode::Words && !(n == start && IsSpace(term.GetBufferChar(n)))) {
        if (n < start) {
            n = WordStart(n);
            start = WordEnd(start);
        } else {
            start = WordStart(start);
            n = WordEnd(n);
        }
        // The fixed side has moved to a word's edge; the anchor must follow, or the next call
        // could not recognise it.
        anchor = start;
    } else if (mode == SelectMode::Lines) {
        // With 80 columns, a press on cell 170 selects 160..239; dragging up to cell 90 then gives
        // 80..239, with 239 as the fixed side.
        const int64_t C = term.GetColumns();
        if (n >= start) {
            start = start / C * C;
            n = n / C * C + C - 1;
        } else {
            n = n / C * C;
            start = start / C * C + C - 1;
        }
        // Without this, dragging back past the first line would keep the
        // lines dragged over: the anchor must be the side that stays.
        anchor = start;
    }

    const int64_t from = std::min(start, n);
    const int64_t to = std::max(start, n);
    Mark(markFrom, markTo, from, to);
    markFrom = from;
    markTo = to;
    count = to - from + 1;
    term.RedrawAll();
    term.Paint();
    start = from;
    end = to;
}

void TermSelection::SelectAll(bool wholeBuffer)
{
    Follow();
    const int64_t C = term.GetColumns();
    const int64_t S = term.GetScrollbackLines();
    int64_t first = 0;
    int64_t last = 0;
    if (wholeBuffer) {
        first = (S - std::min<int64_t>(S, term.GetScrolledLines())) * C;
        last = Cells() - 1;
    } else {
        first = int64_t(term.GetViewTop()) * C;
        last = first + int64_t(term.GetRows()) * C - 1;
    }
    // Clears the old marks first; the anchor set next then makes the first cell the fixed side.
    SetSelectionEnd(-1);
    anchor = start = end = first;
    SetSelectionEnd(last);
}

bool TermSelection::HasSelection() const
{
    return count > 0;
}

QString TermSelection::CopySelection(uint8_t modifiers)
{
    Follow();
    if (start < 0 || end < start)
        return QString();
    const int64_t C = term.GetColumns();
    const bool addBreaks = ((GlobalFlags & GlobalFlag::AddCrLf) != 0) != ((modifiers & 0x1) != 0);
    const bool everyLine = (GlobalFlags & GlobalFlag::NoLineBreakDetection) != 0;
    QString text;
    // The reservation is capped at about a million characters; longer text still grows as needed.
    text.reserve(int(std::min<int64_t>(end - start + 1, 1 << 20)));
    auto trailingSpaces = [&text]() {
        qsizetype n = 0;
        while (n < text.size() && text[text.size() - 1 - n] == u' ')
            ++n;
        return n;
    };
    for (int64_t i = start; i <= end; ++i) {
        if (i % C == 0 && i != start) {
            // Decides whether the row just finished ended a line or merely wrapped: six trailing
            // spaces count as an end, five do not. The index i / C - 1 cannot be negative, since i
            // is past start and at a row's beginning.
            const bool broken = term.GetBufferLineFlag(i / C - 1) == 1 || trailingSpaces() > 5 || everyLine;
            if (broken && addBreaks) {
                // Stops at an earlier line feed, so blank rows stay as empty lines.
                text.chop(trailingSpaces());
                text += u'\n'; // the line end of this platform
            }
        }
        const uint16_t c = term.GetBufferChar(i);
        text += QChar(c ? c : u' ');
    }
    // Trims the end of the whole text, so a selection of blanks alone gives an empty string.
    qsizetype keep = text.size();
    while (keep > 0 && (text[keep - 1] == u' ' || text[keep - 1] == u'\r' || text[keep - 1] == u'\n'))
        --keep;
    text.truncate(keep);
    return text;
}

int TermSelection::FindText(bool continueSearch, const QString &text, bool caseSensitive, bool wholeWords,
                            bool forward)
{
    (void)wholeWords; // accepted for the callers' sake; words are not told apart
    Follow();
    const int64_t cells = Cells();
    const int64_t length = text.size();
    if (length == 0 || length > cells)
        return 1;
    const int64_t C = term.GetColumns();
    // When the last match is still what is selected, the search goes on from it even if the caller
    // asked for a new one; otherwise it would find the same match again.
    if (findPos >= 0 && findPos == start && length == end - start + 1)
        continueSearch = true;
    // Scrolling may have dropped either position, and then the search begins afresh at the view's
    // top.
    if (findPos < 0 || findStart < 0)
        continueSearch = false;
    // Adding cells - 1 modulo cells is one step back without a negative remainder: with 2000
    // cells, 0 leads to 1999.
    const int64_t step = forward ? 1 : cells - 1;
    int64_t pos = 0;
    if (continueSearch) {
        pos = (findPos + step) % cells;
    } else {
        findStart = int64_t(term.GetViewTop()) * C;
        pos = findStart;
    }

    std::vector<uint16_t> needle(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i)
        needle[size_t(i)] = Fold(text[qsizetype(i)].unicode(), caseSensitive);
    auto matchesAt = [&](int64_t p) {
        for (int64_t i = 0; i < length; ++i)
            if (Fold(term.GetBufferChar((p + i) % cells), caseSensitive) != needle[size_t(i)])
                return false;
        return true;
    };

    // One full round of the buffer, so that a search continued after a
    // wrapped hit still reaches the matches beyond where the first began.
    for (int64_t round = 0; round < cells; ++round) {
        if (matchesAt(pos)) {
            const int64_t viewFirst = int64_t(term.GetViewTop()) * C;
            const int64_t screenFirst = int64_t(term.GetScrollbackLines()) * C;
            if (pos < viewFirst || pos >= viewFirst + int64_t(term.GetRows()) * C) {
                // A match on the live screen brings the view back to it; one in the scroll-back
                // gets its line at the top of the view.
                term.SetViewTop(pos >= screenFirst ? term.GetScrollbackLines() : int(pos / C));
                term.RedrawAll();
                term.Paint();
            }
            const int mode0 = mode;
            // Keeps SetSelectionEnd from widening the match to words or lines; the former mode is
            // put back afterwards.
            mode = SelectMode::Idle;
            SetSelectionEnd(-1);
            anchor = start = end = pos;
            SetSelectionEnd(std::min(pos + length - 1, cells - 1));
            mode = mode0;
            findPos = pos;
            return (forward && pos < findStart) || (!forward && pos > findStart) ? 2 : 0;
        }
        pos = (pos + step) % cells;
    }
    return 1;
}

// ---------------------------------------------------------------------------

bool FindOnScreen(vt100base &term, const QString &text)
{
    // Compares exact characters, case included. Cells are read in sequence, so a match may run on
    // from one row to the next.
    const qsizetype length = text.size();
    if (length == 0)
        return false;
    const int64_t C = term.GetColumns();
    const int64_t first = int64_t(term.GetScrollbackLines()) * C;
    const int64_t last = first + int64_t(term.GetRows()) * C;
    qsizetype matched = 0;
    for (int64_t i = first; i < last; ++i) {
        const uint16_t c = term.GetBufferChar(i);
        const bool free = !(term.GetBufferRendition(i) & TermRendition::Found);
        if (free && c == text[matched].unicode())
            ++matched;
        else
            matched = (free && c == text[0].unicode()) ? 1 : 0;
        if (matched == length) {
            // The match ends at cell i; for a length of 3 ending at cell 50 the marked cells are
            // 48 to 50.
            for (int64_t j = i - length + 1; j <= i; ++j)
                term.SetBufferRenditionBits(j, TermRendition::Found, true);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------

void TermMouseSelection::LeftDown(int x, int y, int64_t nowMs, int doubleClickMs, bool connected)
{
    pressed = true;
    selection->EndSelection(); // a new press ends whatever selecting went before
    if (connected && nowMs - doubleClickAt < doubleClickMs) {
        // A third click soon after a double click: the line when it is on
        // the double click's row, else the word.
        const int ch = std::max(1, selection->Terminal().GetCellHeight());
        // downY still holds the previous press here, which is why the new point is stored only
        // afterwards.
        selection->StartSelection(x, y, y / ch == downY / ch ? SelectMode::Lines : SelectMode::Words);
    }
    downX = x;
    downY = y;
}

void TermMouseSelection::DoubleClick(int64_t nowMs)
{
    // The toolkit's double click stands in for the second press.
    pressed = true;
    selection->EndSelection();
    selection->StartSelection(downX, downY, SelectMode::Words);
    // Starts the time window in which LeftDown treats the next press as a third click.
    doubleClickAt = nowMs;
}

bool TermMouseSelection::Drag(int x, int y, View &view, bool connected)
{
    if (!pressed)
        return false;
    if (!Dragging()) {
        if (!connected)
            return false;
        // Small movements remain a click: with the press at x = 100, x = 104 starts nothing and x
        // = 105 does.
        if (x > downX + 4 || x < downX - 4 || y > downY + 5) {
            // After a double or triple click this extends that selection->
            selection->StartSelection(downX, downY, SelectMode::Characters);
            // Both at -1 is what Dragging tests; the next LeftDown overwrites them.
            downX = downY = -1;
        } else {
            return false;
        }
    }
    return DragTo(x, y, view);
}

void TermMouseSelection::LeftUp()
{
    pressed = false;
    selection->EndSelection();
}

bool TermMouseSelection::DragTo(int x, int y, View &view)
{
    vt100base &term = selection->Terminal();
    const int cw = std::max(1, term.GetCellWidth());
    const int ch = std::max(1, term.GetCellHeight());
    bool moved = false;
    if (view.horizontalBar) {
        if (x < 0) {
            // Division drops part columns: with 8-pixel cells, x = -20 scrolls two columns and x =
            // -7 none.
            const int pos = std::max(view.hMin, view.hPos + x / cw);
            x = 0;
            if (pos != view.hPos) {
                view.hPos = pos;
                term.SetHorizontalOffset(pos);
                moved = true;
            }
        } else if (x > view.clientWidth) {
            const int pos = std::min(view.hMaxPos, view.hPos + (x - view.clientWidth) / cw);
            x = view.clientWidth;
            // The lower test covers a largest position below the smallest one, where no scrolling
            // is possible.
            if (pos != view.hPos && pos >= view.hMin) {
                view.hPos = pos;
                term.SetHorizontalOffset(pos);
                moved = true;
            }
        }
    } else {
        // Without a bar the point stays inside the text area, left of the vertical bar; the inner
        // maximum keeps the clamp bounds in order in a very narrow window.
        x = std::clamp(x, 1, std::max(1, view.clientWidth - view.scrollBarWidth - 2));
    }
    const int bottom = view.clientHeight - view.statusHeight;
    if (y < 0) {
        if (view.verticalBar) {
            const int pos = std::max(view.vMin, view.vPos + y / ch);
            if (pos != view.vPos) {
                view.vPos = pos;
                term.SetViewTop(pos);
                moved = true;
            }
        }
        y = 0;
    } else if (y > bottom && view.verticalBar) {
        const int pos = std::min(view.vMaxPos, view.vPos + (y - bottom) / ch);
        y = bottom;
        // Only a larger position counts, so the limit vMaxPos never pulls the view up during a
        // downward drag.
        if (pos > view.vPos) {
            view.vPos = pos;
            term.SetViewTop(pos);
            moved = true;
        }
    }
    // Comes after the scrolling because CellAt uses the new view top and offset; the selection
    // thus reaches the text just brought in.
    selection->ExtendSelection(x, y);
    return moved;
}

// ---------------------------------------------------------------------------

int ReadWheelScrollSetting(platform::Registry &store)
{
    const QString key = QStringLiteral("Control Panel\\Desktop");
    if (!store.KeyExists(key))
        return 3;
    bool ok = false;
    // A missing value becomes an empty string, which fails to convert and so gives the default as
    // well.
    const int lines = store.ReadString(key, QStringLiteral("WheelScrollLines")).value_or(QString()).toInt(&ok);
    return ok ? lines : 3;
}

// A page is one row less than the screen, 23 for 24 rows, and never less than 1.
int ReadWheelScrollLines(int rows, platform::Registry &store)
{
    const int lines = ReadWheelScrollSetting(store);
    return lines == -1 ? std::max(1, rows - 1) : lines;
}

// Only the sign of delta counts: from position 50 with step 3, a positive delta gives 47 and a
// negative one 53. The sum is taken in 64 bits so it cannot overflow, and a maximumTop below
// minimum gives minimum.
int WheelPosition(int position, int delta, int step, int minimum, int maximumTop)
{
    if (delta == 0)
        return position;
    const int64_t p = int64_t(position) - (delta > 0 ? 1 : -1) * int64_t(step);
    return int(std::clamp<int64_t>(p, minimum, std::max(minimum, maximumTop)));
}
